#include "clirunners.h"
#include "clisession.h"
#include "clistopsignals.h"

namespace {

// Listening is open-ended: each wait for a message has a limit only when --timeout gives one.
std::optional<HvDeadline> messageDeadline(const CliOptions& options)
{
    if (!options.has("--timeout") || options.timeoutMs == CliOptions::kNoTimeLimitMs) {
        return std::nullopt;
    }
    return HvDeadline(options.timeoutMs);
}

CliResult takeMessage(CliSession* session, CliOutput* output, const HvMsg& msg)
{
    if (msg.type() != SIG && msg.type() != RES) {
        return { kExitProtocolError, "unexpected " + QByteArray(HvMsg::typeName(msg.type())) + " while listening" };
    }
    CliResult result = session->acknowledge(msg);
    output->message(msg);
    return result;
}

} // namespace

CliResult runListen(const CliOptions& options, CliOutput* output)
{
    CliSession session(options, output);
    CliResult result = session.open();
    if (!result.ok()) {
        return result;
    }
    // Caught only from here on: before, the default action ends a connect or handshake at once.
    const CliStopSignals stop;
    bool stopped = false;
    for (int received = 0; result.ok() && !stopped && (options.count == 0 || received < options.count); ++received) {
        HvMsg msg;
        const QByteArray awaited = received == 0 ? "a message" : "a further message";
        result = session.receiveUntilStopped(&msg, messageDeadline(options), stop, awaited, &stopped);
        if (result.ok() && !stopped) {
            result = takeMessage(&session, output, msg);
        }
    }
    if (stopped) {
        output->note("stopped by a signal");
    }
    return result;
}
