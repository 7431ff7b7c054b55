#include "clirunners.h"

#include "clisession.h"

CliResult runListen(const CliOptions& options, CliOutput* output)
{
    CliSession session(options, output);
    CliResult result = session.open();
    for (int received = 0; result.ok() && (options.count == 0 || received < options.count); ++received) {
        HvMsg msg;
        QByteArray json;
        const QByteArray awaited = received == 0 ? "a message" : "a further message";
        result = session.receive(&msg, &json, session.stepDeadline(), awaited);
        if (result.ok() && msg.type() != SIG && msg.type() != RES) {
            result = { kExitProtocolError,
                "unexpected " + QByteArray(HvMsg::typeName(msg.type())) + " while listening" };
        } else if (result.ok()) {
            result = session.acknowledge(msg);
            output->message(msg, json);
        }
    }
    return result;
}
