#include "clioutput.h"

#include "cliformat.h"

#include <cstdio>

CliOutput::CliOutput(const CliOptions& options)
    : m_json(options.json)
    , m_raw(options.raw)
    , m_verbose(options.verbose)
{
}

void CliOutput::message(const HvMsg& msg, const QByteArray& json)
{
    if (m_json) {
        write(json + "\n");
        return;
    }
    write((m_printed ? "\n" : "") + formatMsg(msg));
}

void CliOutput::wire(char direction, const QByteArray& json)
{
    if (m_raw) {
        write(formatWire(direction, json));
    }
}

void CliOutput::text(const QByteArray& text)
{
    write(text);
}

void CliOutput::note(const QByteArray& text)
{
    if (m_verbose) {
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
    m_printed = true;
}
