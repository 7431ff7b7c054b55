#ifndef CLIOUTPUT_H
#define CLIOUTPUT_H

#include <QByteArray>

#include "clioptions.h"
#include "hvmsg.h"

// Everything the client prints: messages and wire lines on stdout, flushed at once so that a
// pipe sees each message as it arrives, and notes and errors on stderr.
class CliOutput
{
public:
    explicit CliOutput(const CliOptions& options);

    // A message the user asked for (a RES or SIG): with --json its JSON text, encoded from the
    // record on one line, else its readable form, separated from what was printed before by an
    // empty line.
    void message(const HvMsg& msg);
    // Readable text, separated like a message from what was printed before.
    void block(const QByteArray& text);
    // A line sent ('>') or received ('<') and what it carries; only with --raw, and never for
    // a keep-alive, which would bury the rest under a line every few seconds.
    void wireLine(char direction, const QByteArray& line);
    void text(const QByteArray& text);
    // A step of the session; only with --verbose.
    void note(const QByteArray& text);
    // A failure that does not end the run.
    void error(const QByteArray& text);

private:
    void write(const QByteArray& text);

    bool json;
    bool raw;
    bool verbose;
    bool printed = false;
};

#endif
