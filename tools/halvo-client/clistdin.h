#ifndef CLISTDIN_H
#define CLISTDIN_H

#include <QByteArray>

#include "cliexit.h"
#include "hvclient.h"
#include "hvwire.h"

// Lines of the standard input, read while a connection is open: a script may take its time
// between two requests, so a keep-alive goes out whenever the wait for input has lasted for
// the keep-alive interval, and the server does not drop the quiet connection.
class CliStdinLines
{
public:
    explicit CliStdinLines(HvClient* connection);

    // The next line without its line feed (a last line without one included); false at the
    // end of the input, or on a failure, which *failure then describes.
    bool next(QByteArray* line, CliResult* failure);

private:
    bool fill(CliResult* failure);

    HvClient* client;
    HvLineBuffer buffer;
    bool ended = false;
};

#endif
