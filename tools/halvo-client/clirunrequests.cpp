/*
 * Sends the requests read from the standard input over one session, each finished before the next
 * line is read. A line that cannot be parsed, or a failed exchange, ends the run, while an answer
 * with an error code is only reported and counted.
 */
#include "clirequest.h"
#include "cliroundtrip.h"
#include "clirunners.h"
#include "clisession.h"
#include "clistdin.h"
#include "hvclienttext.h"

CliResult runRequests(const CliOptions& options, CliOutput* output)
{
    CliSession session(options, output);
    CliResult result = session.open();
    if (!result.ok()) {
        return result;
    }
    const int32_t version = options.requestVersion.value_or(session.agreedVersion());
    CliStdinLines input(session.client());
    QByteArray line;
    int lineNumber = 0;
    int errorAnswers = 0;
    while (input.next(&line, &result)) {
        // Counted before skipping, so messages give the line's real position.
        ++lineNumber;
        HvMsg request;
        QByteArray error;
        const CliLine kind = parseRequestLine(line, version, &request, &error);
        if (kind == CliLine::Skip) {
            continue;
        }
        if (kind == CliLine::Bad) {
            return { kExitUsage, "input line " + QByteArray::number(lineNumber) + ": " + error };
        }
        // Sent all the same: the host decides what a value of no kind means to it.
        for (const QByteArray& name : unreadableParams(request)) {
            output->error("input line " + QByteArray::number(lineNumber) + ": warning: parameter "
                + HvClientText::quoted(name) + " has no kind a host can read; tag its value, as in "
                + "\"(I32)5\" or [\"(I64)1\",\"(I64)2\"]");
        }
        CliResult answer = runRoundTrip(&session, output, request);
        // The exchange itself was complete, so the connection can still carry the next request.
        if (answer.code == kExitErrorAnswer) {
            output->error(answer.message);
            ++errorAnswers;
        } else if (!answer.ok()) {
            return answer;
        }
    }
    // An input failure keeps its own result; otherwise two error answers among five requests give
    // "2 request(s) answered with an error code".
    if (result.ok() && errorAnswers > 0) {
        result = { kExitErrorAnswer, QByteArray::number(errorAnswers) + " request(s) answered with an error code" };
    }
    return result;
}
