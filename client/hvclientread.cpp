// Reading: every line the client takes in comes through the one loop here.
#include <algorithm>
#include <poll.h>

#include "hvclient.h"
#include "hvclienttext.h"

namespace {

// Reads lines and messages through the loop in receive, which takes lines already held by the
// socket, decodes them if asked to, and otherwise waits for one more chunk of input. The public
// calls differ in the Reading they ask for and in the wait they pass: a plain time-out is turned
// into a deadline without a stop descriptor. While waiting for a user message, the loop also sends
// the client's own keep-alives. A wait that runs out in the socket is not an error there; receive
// itself decides between Timeout and Stopped.
HvClientWait within(int timeoutMs)
{
    return { HvDeadline(timeoutMs), -1 };
}

// Looks without waiting and does not read the descriptor, so a stop request stays in force for
// later waits until the caller empties it.
bool stopRequested(const HvClientWait& wait)
{
    if (wait.stopDescriptor < 0) {
        return false;
    }
    pollfd entry { wait.stopDescriptor, POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

bool expired(const HvClientWait& wait)
{
    return wait.deadline.has_value() && wait.deadline->expired();
}

} // namespace

HvClientStatus HvClient::readLine(QByteArray* line, int timeoutMs)
{
    return receive(Reading::Line, within(timeoutMs), line, nullptr, nullptr);
}

HvClientStatus HvClient::readMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText)
{
    QByteArray line;
    return receive(Reading::Message, within(timeoutMs), &line, msg, jsonText);
}

HvClientStatus HvClient::waitMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText)
{
    return waitMsg(msg, within(timeoutMs), jsonText);
}

HvClientStatus HvClient::waitMsg(HvMsg* msg, const HvClientWait& wait, QByteArray* jsonText)
{
    QByteArray line;
    return receive(Reading::UserMessage, wait, &line, msg, jsonText);
}

HvClientStatus HvClient::receive(
    Reading reading, const HvClientWait& wait, QByteArray* line, HvMsg* msg, QByteArray* jsonText)
{
    // Cleared first so that a time-out or an error does not leave the caller with an old message.
    // For Reading::Line there is no message and msg is null.
    if (msg != nullptr) {
        msg->clear();
    }
    for (;;) {
        // Held lines come before the stop and time checks, so a line that is already here is
        // delivered even when the deadline has passed.
        const HvLineStatus held = takeHeldLine(line);
        if (held == HvLineStatus::TooLong) {
            return failure(
                HvClientStatus::ProtocolError, "a line longer than " + QByteArray::number(maxLineSize) + " bytes");
        }
        if (held == HvLineStatus::Line) {
            if (reading == Reading::Line) {
                return HvClientStatus::Ok;
            }
            const HvClientStatus decoded = decodeMsg(*line, msg, jsonText);
            // An undecodable line ends the wait in both message modes. Only a keep-alive read in
            // UserMessage mode gets past this point.
            if (decoded != HvClientStatus::Ok || reading == Reading::Message || msg->type() != ALI) {
                return decoded;
            }
            msg->clear();
        }
        // After every line and every chunk, so that input that keeps coming cannot hold the wait.
        if (stopRequested(wait)) {
            return failure(HvClientStatus::Stopped, "stopped by the caller");
        }
        if (expired(wait)) {
            return failure(HvClientStatus::Timeout, "receive: timed out");
        }
        // After a skipped keep-alive the buffer may hold further lines, so the loop looks there
        // again before it waits for input.
        if (held == HvLineStatus::NeedMore) {
            const HvClientStatus status = awaitInput(reading, wait);
            // Closed can arrive here only once the held lines are used up, so messages sent just
            // before the server closed are not lost.
            if (status != HvClientStatus::Ok) {
                return status;
            }
        }
    }
}

HvLineStatus HvClient::takeHeldLine(QByteArray* line)
{
    const HvLineStatus held = socket.takeLine(line, maxLineSize);
    if (held == HvLineStatus::Line) {
        *line = HvWire::trimmed(*line);
        // Shown before decoding, so the observer also sees lines that turn out not to be valid
        // messages.
        if (lineObserver) {
            lineObserver('<', *line);
        }
    }
    return held;
}

HvClientStatus HvClient::awaitInput(Reading reading, const HvClientWait& wait)
{
    // -1 makes poll wait without a limit, which fits a wait that has no deadline.
    int waitMs = wait.deadline.has_value() ? wait.deadline->remainingMs() : -1;
    if (reading == Reading::UserMessage) {
        if (keepAliveDueInMs() == 0) {
            // A successful send restarts the keep-alive clock, so the time worked out below is
            // again close to a full interval.
            const HvClientStatus sent = sendAlive();
            if (sent != HvClientStatus::Ok) {
                return sent;
            }
        }
        // Wakes at whichever comes first: with 10000 ms left and a keep-alive due in 4000, the
        // wait is 4000 ms. The loop in receive then comes back here and sends it.
        waitMs = waitMs < 0 ? keepAliveDueInMs() : std::min(waitMs, keepAliveDueInMs());
    }
    return result(socket.receiveWithin(waitMs, wait.stopDescriptor));
}

HvClientStatus HvClient::decodeMsg(const QByteArray& line, HvMsg* msg, QByteArray* jsonText)
{
    msg->clear();
    QByteArray payload;
    QByteArray json;
    if (HvWire::decodeMessageLine(line, &payload, &json) != HvWire::Payload::Tagged) {
        return protocolError("line without the format tag: " + HvClientText::quoted(line.left(80)));
    }
    if (jsonText != nullptr) {
        // `json` is a view into `payload`, which ends here.
        *jsonText = QByteArray(json.constData(), json.size());
    }
    HvDecodeFault fault;
    msg->fromJson(json, &fault);
    // An empty message is how a failed fromJson shows; fault then supplies the reason for the
    // error text.
    if (msg->isEmpty()) {
        return protocolError(HvClientText::notAMessage(fault, json));
    }
    return HvClientStatus::Ok;
}
