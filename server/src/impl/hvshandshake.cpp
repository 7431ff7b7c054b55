// The handshake: the wire-protocol prefix and revision, then the choice of a user-protocol version.
#include "hvsimpl.h"

#include <algorithm>
#include <cstring>

#include "hvlog.h"
#include "hvwire.h"

namespace {

QByteArray joined(const QList<int32_t>& values)
{
    QByteArray text;
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += QByteArray::number(values[i]);
    }
    return text;
}

} // namespace

void HvServer::doHandshakeExchange1()
{
    int32_t err = 0;
    // The first line may come in several segments: wait for it to be complete.
    if (!hasLineToRead(&err)) {
        if (err != 0)
            doConnectingError(HandshakeReadFailed);
        return;
    }
    const QByteArray line = readLineFromSocket(&err, false);
    if (err != 0 || !line.startsWith(HvWire::kProtocolPrefix)) {
        doConnectingError(HandshakeReadFailed);
        return;
    }
    // After the prefix comes the format tag alone, encoded.
    QByteArray payload;
    QByteArray content;
    const HvWire::Payload kind =
        HvWire::decodeMessageLine(line.mid(int(std::strlen(HvWire::kProtocolPrefix))), &payload, &content);
    if (kind != HvWire::Payload::Tagged || !content.isEmpty()) {
        doConnectingError(HandshakeNoFormatTag);
        return;
    }
    if (writeLineToSocket(HvWire::kProtocolPrefix + HvWire::encodeMessageLine(QByteArray()), false) != 0) {
        doAbandonHandshake();
        return;
    }
    changeState(Connecting2);
    doAfterHandshakeAnswer();
}

void HvServer::doHandshakeExchange2()
{
    for (;;) {
        int32_t err = 0;
        const QByteArray line = readLineFromSocket(&err, false);
        if (err != 0) {
            doConnectingError(HandshakeReadFailed);
            return;
        }
        QByteArray payload;
        QByteArray revision;
        const HvWire::Payload kind = HvWire::decodeMessageLine(line, &payload, &revision);
        if (kind == HvWire::Payload::Empty) {
            // An empty line is consumed; a line behind it must not wait for more data.
            if (lineMayBeBuffered())
                continue;
            return;
        }
        if (kind != HvWire::Payload::Tagged) {
            doConnectingError(HandshakeNoFormatTag);
            return;
        }
        if (revision != HvWire::kProtocolRevision) {
            doConnectingError(HandshakeBadContent);
            return;
        }
        if (writeLineToSocket(HvWire::prependFormatTag(HvWire::kProtocolRevision), true) != 0) {
            doAbandonHandshake();
            return;
        }
        changeState(Connecting4);
        doAfterHandshakeAnswer();
        return;
    }
}

void HvServer::doHandshakeExchange3()
{
    for (;;) {
        int32_t result = HandshakeReadFailed;
        doCheckServerHandshakeCommandVersionReqIsRecieved(&result);
        if (result < 0) {
            doConnectingError(result);
            return;
        }
        if (result == HandshakeWaiting) {
            if (lineMayBeBuffered())
                continue;
            return;
        }
        HvMsg answer;
        answer.makeServiceResponse(handshakeRequest, 0, QByteArray());
        answer.setParamI32("version", agreedVersion);
        if (writeLineToSocket(HvWire::prependFormatTag(answer.toJson()), true) != 0) {
            doAbandonHandshake();
            return;
        }
        changeState(Connecting6);
        doAfterHandshakeAnswer();
        return;
    }
}

void HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved(int32_t* result)
{
    int32_t err = 0;
    const QByteArray line = readLineFromSocket(&err, false);
    if (err != 0) {
        *result = HandshakeReadFailed;
        return;
    }
    QByteArray payload;
    QByteArray json;
    const HvWire::Payload kind = HvWire::decodeMessageLine(line, &payload, &json);
    if (kind == HvWire::Payload::Empty) {
        *result = HandshakeWaiting;
        return;
    }
    if (kind != HvWire::Payload::Tagged) {
        *result = HandshakeNoFormatTag;
        return;
    }
    HvMsg request;
    request.fromJson(json);
    if (request.isEmpty()) {
        *result = HandshakeBadContent;
        return;
    }
    if (request.type() != SRQ) {
        *result = HandshakeNotServiceRequest;
        return;
    }
    if (request.name() != "version") {
        *result = HandshakeNotVersionRequest;
        return;
    }
    if (!request.isArray("version")) {
        *result = HandshakeVersionsNotArray;
        return;
    }
    int32_t e = 0;
    const int32_t count = request.getArraySize("version", &e);
    QList<int32_t> offered;
    for (int32_t i = 0; i < count && e == 0; ++i)
        offered.append(request.getArrayItemI32("version", i, &e));
    if (e != 0) {
        *result = HandshakeVersionNotNumber;
        return;
    }
    int32_t status = -1;
    const int32_t chosen = chooseCommonVersion(supportedVersions, offered, &status);
    if (status == 0 && chosen != 0) {
        handshakeRequest = request;
        agreedVersion = chosen;
        *result = HandshakeDone;
        return;
    }
    HV_LOG(WARNING, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved")
        << "Incompatible command protocol version";
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved")
        << "Supported: " << joined(supportedVersions);
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved") << "Suggested: " << joined(offered);
    *result = HandshakeNoCommonVersion;
}

int32_t HvServer::chooseCommonVersion(
    const QList<int32_t>& hostVersions, const QList<int32_t>& clientVersions, int32_t* status)
{
    QList<int32_t> host = hostVersions;
    QList<int32_t> client = clientVersions;
    std::sort(host.begin(), host.end());
    std::sort(client.begin(), client.end());
    int32_t chosen = 0;
    for (auto h = host.crbegin(); h != host.crend() && chosen == 0; ++h) {
        for (auto c = client.crbegin(); c != client.crend(); ++c) {
            if (*c == *h) {
                chosen = *h;
                break;
            }
        }
    }
    if (status)
        *status = chosen != 0 ? 0 : -1;
    return chosen;
}

void HvServer::doAfterHandshakeAnswer()
{
    // An unbuffered socket reports no bytesWritten() for what the system took at once. The
    // answer has left: the handshake moves on now, before the client can act on it.
    if (socket && socket->bytesToWrite() == 0)
        fsmOnEvent_SocketBytesWritten();
}

void HvServer::doConnectingError(int32_t code)
{
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Connecting error (recieving, " << code << ")";
    doAbandonHandshake();
}
