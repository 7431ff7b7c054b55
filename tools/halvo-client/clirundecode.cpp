/*
 * Decodes captured lines without opening a connection. runDecode reads the input line by line and
 * hands each line to decodeOne, which prints its content or reports it as bad. A bad line does not
 * stop the run; it is counted, and the count decides the final result.
 */
#include "clicapture.h"
#include "clifilelines.h"
#include "clirunners.h"

namespace {

// Prints what the line carries as a received message is printed; false for a bad line.
bool decodeOne(const QByteArray& line, int lineNumber, const CliOptions& options, CliOutput* output)
{
    const CliCapturedLine captured = decodeCapturedLine(line);
    switch (captured.kind) {
    case CliCaptured::Empty:
        return true;
    case CliCaptured::Message:
        output->message(captured.msg);
        return true;
    case CliCaptured::Handshake:
        // Not JSON, so a --json reader would choke on it.
        if (!options.json) {
            output->block("handshake: " + captured.content + "\n");
        }
        return true;
    case CliCaptured::Bad:
        break;
    }
    output->error("input line " + QByteArray::number(lineNumber) + ": " + captured.error);
    return false;
}

} // namespace

CliResult runDecode(const CliOptions& options, CliOutput* output)
{
    CliFileLines input;
    QByteArray error;
    if (!input.open(options.decodeFile, &error)) {
        return { kExitUsage, error };
    }
    QByteArray line;
    int lineNumber = 0;
    int badLines = 0;
    while (input.next(&line, &error)) {
        // Empty lines count too, so a reported number matches the line's place in the input.
        ++lineNumber;
        badLines += decodeOne(line, lineNumber, options, output) ? 0 : 1;
    }
    // A read failure ends the loop just as the end of the input does, and it takes precedence over
    // the count of bad lines.
    if (!error.isEmpty()) {
        return { kExitUsage, error };
    }
    if (badLines > 0) {
        return { kExitUsage,
            QByteArray::number(badLines) + " of " + QByteArray::number(lineNumber) + " lines could not be decoded" };
    }
    return {};
}
