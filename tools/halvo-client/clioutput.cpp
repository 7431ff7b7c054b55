#include "clioutput.h"

#include <cstdio>

#include "clicapture.h"
#include "cliformat.h"
#include "hvclienttext.h"

CliOutput::CliOutput(const CliOptions& options)
    : json(options.json)
    , raw(options.raw)
    , verbose(options.verbose)
{
}

void CliOutput::message(const HvMsg& msg)
{
    if (json) {
        // Written anew from the record: the text as received may hold line feeds, and text
        // after the object that nothing read.
        write(msg.toJson() + "\n");
        return;
    }
    block(formatMsg(msg));
}

void CliOutput::block(const QByteArray& text)
{
    write((printed ? "\n" : "") + text);
}

void CliOutput::wireLine(char direction, const QByteArray& line)
{
    if (!raw) {
        return;
    }
    const CliCapturedLine captured = decodeCapturedLine(line);
    if (captured.kind == CliCaptured::Message && captured.msg.type() == ALI) {
        return;
    }
    write(formatWire(direction, line, captured.content));
}

void CliOutput::text(const QByteArray& text)
{
    write(text);
}

void CliOutput::note(const QByteArray& text)
{
    if (verbose) {
        error(text);
    }
}

void CliOutput::error(const QByteArray& text)
{
    // Whatever of the peer's a line holds is quoted already; this keeps it one line regardless.
    std::fprintf(stderr, "halvo-client: %s\n", HvClientText::escaped(text).constData());
}

void CliOutput::write(const QByteArray& text)
{
    // Written by size, so a zero byte does not cut the text short.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    printed = true;
}
