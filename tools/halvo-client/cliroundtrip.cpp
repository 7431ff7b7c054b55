/*
 * Carries one request through its exchange with the server and turns the outcome into a CliResult.
 * A single loop receives messages and moves from waiting for the ACK to waiting for the RES; the
 * acked flag is the only state between the two. Sending, receiving and acknowledging go through
 * the session, so their failures arrive here as finished results.
 */
#include "cliroundtrip.h"

#include "hvclienttext.h"

namespace {

QByteArray describe(const HvMsg& msg)
{
    QByteArray text = HvMsg::typeName(msg.type());
    if (msg.type() == ACK || msg.type() == RES) {
        text += " with req_id " + QByteArray::number(msg.reqId());
    }
    return text;
}

CliResult answered(const HvMsg& res, int32_t id)
{
    if (res.errCode() == 0) {
        return {};
    }
    return { kExitErrorAnswer,
        "the server answered request " + QByteArray::number(id) + " with error code "
            + QByteArray::number(res.errCode()) + " " + HvClientText::quoted(res.errText()) };
}

// The server drops the connection on a request with another version than the agreed one,
// which the client only sees as the close.
CliResult withVersionHint(CliResult result, const HvMsg& request, int32_t agreedVersion)
{
    // Only a failure before the ACK gets here, since a request that was acknowledged had its
    // version accepted.
    if (result.code == kExitProtocolError && request.version() != agreedVersion) {
        result.message += " (the request's version " + QByteArray::number(request.version())
            + " is not the agreed version " + QByteArray::number(agreedVersion) + ")";
    }
    return result;
}

} // namespace

CliResult runRoundTrip(CliSession* session, CliOutput* output, const HvMsg& request)
{
    // One deadline covers ACK and RES together, so a stream of SIGs cannot prolong the wait.
    const HvDeadline deadline = session->stepDeadline();
    int32_t id = 0;
    CliResult result = session->sendRequest(request, &id);
    bool acked = false;
    while (result.ok()) {
        const QByteArray idText = QByteArray::number(id);
        const QByteArray awaited = acked ? "the RES to request " + idText : "the ACK of request " + idText;
        HvMsg msg;
        result = session->receive(&msg, deadline, awaited);
        if (!result.ok()) {
            return acked ? result : withVersionHint(result, request, session->agreedVersion());
        }
        if (msg.type() == SIG) {
            result = session->acknowledge(msg);
            // Printed even when the ACK could not be sent; the failed result then ends the loop.
            output->message(msg);
        } else if (!acked && msg.type() == ACK && msg.reqId() == id) {
            acked = true;
            output->note("request " + idText + " acknowledged");
        } else if (acked && msg.type() == RES && msg.reqId() == id) {
            result = session->acknowledge(msg);
            output->message(msg);
            return result.ok() ? answered(msg, id) : result;
        } else {
            // A RES that comes before the ACK, or an answer with another id, also ends here.
            return { kExitProtocolError, "unexpected " + describe(msg) + " while waiting for " + awaited };
        }
    }
    return result;
}
