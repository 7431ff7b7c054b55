#include "clioutput.h"

#include "cliformat.h"

#include <cstdio>

CliOutput::CliOutput(const CliOptions& options)
    : json(options.json)
    , raw(options.raw)
    , verbose(options.verbose)
{
}

void CliOutput::message(const HvMsg& msg, const QByteArray& jsonText)
{
    if (json) {
        write(jsonText + "\n");
        return;
    }
    write((printed ? "\n" : "") + formatMsg(msg));
}

void CliOutput::wire(char direction, const QByteArray& jsonText)
{
    if (raw) {
        write(formatWire(direction, jsonText));
    }
}

void CliOutput::text(const QByteArray& text)
{
    write(text);
}

void CliOutput::note(const QByteArray& text)
{
    if (verbose) {
        std::fprintf(stderr, "halvo-client: %s\n", text.constData());
    }
}

void CliOutput::error(const QByteArray& text)
{
    std::fprintf(stderr, "halvo-client: %s\n", text.constData());
}

void CliOutput::write(const QByteArray& text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    printed = true;
}
