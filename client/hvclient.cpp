/*
 * Turns messages into lines and back on top of the socket, and keeps the request ids, the
 * keep-alive clock and the last error text. Outgoing messages pass from sendMsg through
 * writeWholeLine to writeRaw, which notes the time of a successful write; incoming ones pass from
 * readLine to decodeMsg. waitMsg uses that time to decide when a keep-alive is due. Connecting
 * comes first, as it resets the ids and the clock.
 */
#include "hvclient.h"

#include "hvdeadline.h"
#include "hvwire.h"

#include <algorithm>
#include <limits>

HvClientStatus HvClient::connectTo(const QByteArray& host, uint16_t port, const QByteArray& bindAddress, int timeoutMs)
{
    negotiatedVersion = 0;
    // Starting at -1 makes the first sendRequest produce id 1.
    lastRequestId = -1;
    lastWrite = Clock::now();
    return result(socket.connectTo(host, port, bindAddress, timeoutMs));
}

HvClientStatus HvClient::writeRaw(const QByteArray& bytes)
{
    const HvClientStatus status = socket.writeAll(bytes, writeTimeoutMs);
    // Only a complete write restarts the keep-alive interval; a failed one leaves the clock as it
    // was.
    if (status == HvClientStatus::Ok) {
        lastWrite = Clock::now();
    }
    return result(status);
}

HvClientStatus HvClient::writeLine(const QByteArray& content, bool encode)
{
    return writeWholeLine(encode ? HvWire::toBase64Url(content) : content);
}

HvClientStatus HvClient::readLine(QByteArray* line, int timeoutMs)
{
    const HvClientStatus status = socket.readLine(line, timeoutMs);
    if (status == HvClientStatus::Ok) {
        *line = HvWire::trimmed(*line);
        if (lineObserver) {
            lineObserver('<', *line);
        }
    }
    return result(status);
}

HvClientStatus HvClient::sendMsg(const HvMsg& msg)
{
    // An empty JSON text is refused before anything is written, so the connection stays usable.
    const QByteArray json = msg.toJson();
    if (json.isEmpty()) {
        return protocolError("message type " + QByteArray::number(msg.type()) + " has no wire form");
    }
    return writeWholeLine(HvWire::encodeMessageLine(json));
}

HvClientStatus HvClient::readMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText)
{
    QByteArray line;
    const HvClientStatus status = readLine(&line, timeoutMs);
    if (status != HvClientStatus::Ok) {
        msg->clear();
        return status;
    }
    return decodeMsg(line, msg, jsonText);
}

HvClientStatus HvClient::sendAck(const HvMsg& msg)
{
    HvMsg ack;
    ack.makeAck(msg, 0, QByteArray());
    // An empty record after makeAck marks a message that cannot be acknowledged.
    if (ack.isEmpty()) {
        return protocolError("message type " + QByteArray::number(msg.type()) + " cannot be acknowledged");
    }
    return sendMsg(ack);
}

HvClientStatus HvClient::sendAlive()
{
    HvMsg alive;
    alive.makeAlive();
    return sendMsg(alive);
}

HvClientStatus HvClient::sendRequest(HvMsg req, int32_t* id)
{
    // Tested before adding, since signed overflow is undefined. After 2147483645 comes 2147483647,
    // the largest odd id, and the next request starts again at 1.
    const bool wraps = lastRequestId > std::numeric_limits<int32_t>::max() - 2;
    lastRequestId = wraps ? 1 : lastRequestId + 2;
    req.setId(lastRequestId);
    if (id != nullptr) {
        *id = lastRequestId;
    }
    return sendMsg(req);
}

HvClientStatus HvClient::waitMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText)
{
    const HvDeadline deadline(timeoutMs);
    for (;;) {
        if (keepAliveDueInMs() == 0) {
            const HvClientStatus sent = sendAlive();
            if (sent != HvClientStatus::Ok) {
                return sent;
            }
        }
        // Waits for whichever comes first. With 10000 ms left, an interval of 4000 ms and the last
        // write 1000 ms ago, it reads for 3000 ms, then loops to send a keep-alive. Keep-alives
        // received do not extend the caller's deadline.
        const int waitMs = std::min(deadline.remainingMs(), keepAliveDueInMs());
        const HvClientStatus status = readMsg(msg, waitMs, jsonText);
        if (status == HvClientStatus::Timeout) {
            // A time-out may only mean that a keep-alive has fallen due, so it is passed on only
            // once the whole deadline is over.
            if (deadline.expired()) {
                return status;
            }
            continue;
        }
        if (status != HvClientStatus::Ok || msg->type() != ALI) {
            return status;
        }
    }
}

void HvClient::setKeepAliveIntervalMs(int intervalMs)
{
    // At 0 a keep-alive would be due on each pass of waitMsg, which would then write them without
    // pause.
    keepAliveIntervalMs = std::max(intervalMs, 1);
}

void HvClient::setWriteTimeoutMs(int timeoutMs)
{
    writeTimeoutMs = std::max(timeoutMs, 0);
}

HvClientStatus HvClient::writeWholeLine(const QByteArray& line)
{
    const HvClientStatus status = writeRaw(line + '\n');
    if (status == HvClientStatus::Ok && lineObserver) {
        lineObserver('>', line);
    }
    return status;
}

HvClientStatus HvClient::decodeMsg(const QByteArray& line, HvMsg* msg, QByteArray* jsonText)
{
    // Cleared first so that a caller does not find an earlier message in *msg after a failure.
    msg->clear();
    QByteArray payload;
    QByteArray json;
    if (HvWire::decodeMessageLine(line, &payload, &json) != HvWire::Payload::Tagged) {
        return protocolError("line without the format tag: " + line.left(80));
    }
    if (jsonText != nullptr) {
        // `json` is a view into `payload`, which ends here.
        *jsonText = QByteArray(json.constData(), json.size());
    }
    msg->fromJson(json);
    if (msg->isEmpty()) {
        return protocolError("not a message: " + json.left(200));
    }
    return HvClientStatus::Ok;
}

int HvClient::keepAliveDueInMs() const
{
    const auto left = lastWrite + std::chrono::milliseconds(keepAliveIntervalMs) - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounds up, so a remainder of 0.4 ms gives 1. Rounding down would report 0 and send the
    // keep-alive early.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

HvClientStatus HvClient::result(HvClientStatus status)
{
    // Copies the socket's text at once, before another socket call can replace it. On Ok the older
    // text stays.
    if (status != HvClientStatus::Ok) {
        lastErrorText = socket.errorText();
    }
    return status;
}

HvClientStatus HvClient::protocolError(const QByteArray& text)
{
    lastErrorText = text;
    return HvClientStatus::ProtocolError;
}
