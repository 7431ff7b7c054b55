// Line framing: lines from the client within the size limit, and lines to it, batched once connected.
#include "hvsimpl.h"

#include <QAbstractSocket>

#include <utility>

#include "hvlog.h"
#include "hvlogescape.h"
#include "hvwire.h"

namespace {

void logLineOverLimit(qint64 maxLineSize)
{
    HV_LOG(ERROR, "HvServer::readLineFromSocket")
        << "Incoming line exceeds the limit of " << maxLineSize << " bytes (network/max_line_size)";
}

} // namespace

bool HvServer::lineMayBeBuffered() const
{
    return received.hasLine() || (socket && socket->mayHoldMore());
}

void HvServer::doPostReadyReadIfBuffered()
{
    if (lineMayBeBuffered() || clientEnded())
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    else if (socket)
        socket->watchForMore();
}

bool HvServer::isReadingState() const
{
    return state == Connecting1 || state == Connecting3 || state == Connecting5 || state == Connected;
}

bool HvServer::fetchLine()
{
    // More is read only when no complete line is held, so with the line limit this bounds what a
    // connection holds, and TCP pushes back on a client that sends more than the server takes. A
    // long line may take several reads.
    while (!received.hasLine() && socket && !readFailed && received.pending() <= maxLineSize) {
        const HvPeerSocket::ReadResult result = socket->readInto(received);
        if (result == HvPeerSocket::ReadResult::Failed)
            readFailed = true;
        if (result != HvPeerSocket::ReadResult::Data)
            break;
    }
    return received.hasLine();
}

bool HvServer::hasLineToRead(int32_t* err)
{
    *err = 0;
    if (!socket && !received.hasLine()) {
        *err = -1;
        return false;
    }
    if (fetchLine())
        return true;
    if (isOverLineLimit(received.pending()))
        *err = -2;
    return false;
}

bool HvServer::isOverLineLimit(qint64 length) const
{
    if (length <= maxLineSize)
        return false;
    logLineOverLimit(maxLineSize);
    return true;
}

int32_t HvServer::writeLineToSocket(const QByteArray& content, bool encode)
{
    if (!socket)
        return -1;
    if (state != Connected) {
        QByteArray line = encode ? HvWire::toBase64Url(content) : content;
        line.append('\n');
        // A write that fails is the caller's to handle, not the socket's reports.
        const bool wasOwnDisconnect = std::exchange(ownDisconnect, true);
        const bool written = socket->write(line) >= 0 && socket->state() == QAbstractSocket::ConnectedState;
        ownDisconnect = wasOwnDisconnect;
        return written ? 0 : -1;
    }
    if (socket->state() != QAbstractSocket::ConnectedState)
        return -1;
    unsentLines.append(content, encode);
    return 0;
}

QByteArray HvServer::readLineFromSocket(int32_t* err, bool decode, qint64* lineBytes)
{
    int32_t status = 0;
    QByteArray line;
    // hasLineToRead() judges a line still incomplete; one that arrived whole is held to the same
    // limit as it is taken.
    if (hasLineToRead(&status) && received.takeLine(&line, maxLineSize) == HvLineStatus::TooLong) {
        logLineOverLimit(maxLineSize);
        status = -2;
    }
    if (lineBytes)
        *lineBytes = line.size();
    if (err)
        *err = status;
    if (status != 0 || line.isEmpty())
        return QByteArray();
    line = HvWire::trimmed(line);
    return decode ? HvWire::fromBase64Url(line) : line;
}

HvMsg HvServer::readMsgFromSocket(int32_t* err, qint64* lineBytes)
{
    int32_t status = 0;
    QByteArray line = readLineFromSocket(&status, false, lineBytes);
    QByteArray payload;
    // A view into `payload`, parsed in place.
    QByteArray json;
    const HvWire::Payload kind =
        status == 0 ? HvWire::decodeMessageLine(std::move(line), &payload, &json) : HvWire::Payload::Empty;
    if (status == 0 && kind == HvWire::Payload::Empty) {
        if (err)
            *err = 0;
        return HvMsg();
    }
    // What is logged of this line comes after the empty lines before it.
    doLogWaiting();
    if (status != 0) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Reading from socket: error " << status;
        if (err)
            *err = -1;
        return HvMsg();
    }
    if (err)
        *err = 0;
    if (kind != HvWire::Payload::Tagged) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Decoding: error " << -1;
        if (err)
            *err = -1;
        return HvMsg();
    }
    if (traceMessages)
        HV_LOG(INFO, "HvServer::readMsgFromSocket") << "(i) " << hvLogEscaped(json);
    HvMsg msg;
    msg.fromJson(json);
    if (msg.isEmpty()) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Message format: error";
        if (err)
            *err = -1;
    }
    return msg;
}
