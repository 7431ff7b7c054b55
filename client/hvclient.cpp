/*
 * Implements the connection state, the writes and the settings of the client on top of its socket.
 * Messages become JSON, then an encoded line, and pass through writeWholeLine to writeRaw, the one
 * place that writes to the socket and restarts the keep-alive clock. Failures end in result, which
 * takes over the socket's error text, or in failure, which sets a text of its own.
 */
#include "hvclient.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "hvwire.h"

HvClientStatus HvClient::connectTo(const QByteArray& host, uint16_t port, const QByteArray& bindAddress, int timeoutMs)
{
    // Reset before the attempt, so a failed connection does not leave the version agreed on an
    // earlier one. Starting at -1 makes the first request id 1.
    negotiatedVersion = 0;
    lastRequestId = -1;
    lastWrite = Clock::now();
    return result(socket.connectTo(host, port, bindAddress, timeoutMs));
}

HvClientStatus HvClient::setTls(const HvClientTlsConfig& config)
{
    // A config that is not enabled but names a certificate or key file still goes to load instead
    // of silently turning TLS off.
    if (!config.enabled() && config.certificateFile.isEmpty() && config.privateKeyFile.isEmpty()) {
        socket.setTls(nullptr);
        return HvClientStatus::Ok;
    }
    QByteArray error;
    std::shared_ptr<const HvClientTlsContext> context = HvClientTlsContext::load(config, &error);
    // On failure the socket keeps the context it had, so a refused config does not change how
    // later connections are made.
    if (!context) {
        return failure(HvClientStatus::TlsError, error);
    }
    socket.setTls(std::move(context));
    return HvClientStatus::Ok;
}

HvClientStatus HvClient::writeRaw(const QByteArray& bytes)
{
    const HvClientStatus status = socket.writeAll(bytes, writeTimeoutMs);
    // A failed write does not count as activity. Raw bytes do, so they put off the next keep-alive
    // as a message would.
    if (status == HvClientStatus::Ok) {
        lastWrite = Clock::now();
    }
    return result(status);
}

HvClientStatus HvClient::writeLine(const QByteArray& content, bool encode)
{
    return writeWholeLine(encode ? HvWire::toBase64Url(content) : content);
}

HvClientStatus HvClient::sendMsg(const HvMsg& msg)
{
    const QByteArray json = msg.toJson();
    // Caught before anything is written, so the server does not see an empty message line.
    if (json.isEmpty()) {
        return protocolError("message type " + QByteArray::number(msg.type()) + " has no wire form");
    }
    return writeWholeLine(HvWire::encodeMessageLine(json));
}

HvClientStatus HvClient::sendAck(const HvMsg& msg)
{
    HvMsg ack;
    ack.makeAck(msg, 0, QByteArray());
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
    // Tested before adding, because the sum would overflow: after 2147483645 comes 2147483647, and
    // after that 1 again, which keeps the ids odd.
    const bool wraps = lastRequestId > std::numeric_limits<int32_t>::max() - 2;
    lastRequestId = wraps ? 1 : lastRequestId + 2;
    // The id is used up even when the send fails; the next request gets a new one.
    req.setId(lastRequestId);
    if (id != nullptr) {
        *id = lastRequestId;
    }
    return sendMsg(req);
}

void HvClient::setKeepAliveIntervalMs(int intervalMs)
{
    // At 0 a keep-alive would be due on each pass of the read loop, and waitMsg would send them
    // without pause.
    keepAliveIntervalMs = std::max(intervalMs, 1);
}

void HvClient::setWriteTimeoutMs(int timeoutMs)
{
    writeTimeoutMs = std::max(timeoutMs, 0);
}

void HvClient::setMaxLineSize(qint64 size)
{
    maxLineSize = std::clamp<qint64>(size, 1, HvWire::kLargestMaxLineSize);
}

HvClientStatus HvClient::writeWholeLine(const QByteArray& line)
{
    // Line and line feed go out in one write, so the feed does not travel as a small packet of its
    // own. The observer sees the line after the write has succeeded.
    const HvClientStatus status = writeRaw(line + '\n');
    if (status == HvClientStatus::Ok && lineObserver) {
        lineObserver('>', line);
    }
    return status;
}

int HvClient::keepAliveDueInMs() const
{
    const auto left = lastWrite + std::chrono::milliseconds(keepAliveIntervalMs) - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up because 0 means due now: with 0.4 ms left, cutting off the fraction would report
    // a keep-alive as due too early.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

HvClientStatus HvClient::result(HvClientStatus status)
{
    // An Ok leaves the text alone, so errorText still tells of the last failure after later calls
    // succeed.
    if (status != HvClientStatus::Ok) {
        lastErrorText = socket.errorText();
    }
    return status;
}

HvClientStatus HvClient::failure(HvClientStatus status, const QByteArray& text)
{
    lastErrorText = text;
    return status;
}
