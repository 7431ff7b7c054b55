// Line framing: lines from the client within the size limit, and lines to it, batched once connected.
#include <QAbstractSocket>

#include <utility>

#include "hvdecodefault.h"
#include "hvlog.h"
#include "hvlogescape.h"
#include "hvsimpl.h"
#include "hvwire.h"

void HvServer::doPostReadyReadIfBuffered()
{
    if (!link) {
        return;
    }
    if (link->lineMayBeBuffered() || link->clientEnded()) {
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    } else {
        link->socket->watchForMore();
    }
}

bool HvServer::isReadingState() const
{
    return state == Connecting1 || state == Connecting3 || state == Connecting5 || state == Connected;
}

bool HvServer::hasLineToRead(int32_t* err)
{
    *err = 0;
    if (!link) {
        *err = -1;
        return false;
    }
    if (link->fetchLine()) {
        return true;
    }
    if (isOverLineLimit(link->received.pending())) {
        *err = -2;
    }
    return false;
}

bool HvServer::isOverLineLimit(qint64 length)
{
    if (length <= link->maxLineSize) {
        return false;
    }
    doRefuseLongLine();
    return true;
}

void HvServer::doRefuseLongLine()
{
    HV_LOG(ERROR, "HvServer::readLineFromSocket")
        << "Incoming line exceeds the limit of " << link->maxLineSize << " bytes (network/max_line_size)";
    noteEndReason(
        "Line exceeds the limit of " + QByteArray::number(link->maxLineSize) + " bytes (network/max_line_size)");
}

int32_t HvServer::writeLineToSocket(const QByteArray& content, bool encode)
{
    if (!link) {
        return -1;
    }
    if (state != Connected) {
        return link->writeNow(encode ? HvWire::toBase64Url(content) : content) ? 0 : -1;
    }
    if (link->socket->state() != QAbstractSocket::ConnectedState) {
        return -1;
    }
    link->unsentLines.append(content, encode);
    return 0;
}

// `decode` belongs to the required signature; the engine's readers pass false and decode the line
// in its own buffer (HvWire::decodeMessageLine), which spares a copy.
QByteArray HvServer::readLineFromSocket(int32_t* err, bool decode, qint64* lineBytes)
{
    int32_t status = 0;
    QByteArray line;
    // hasLineToRead() judges a line still incomplete; one that arrived whole is held to the same
    // limit as it is taken.
    if (hasLineToRead(&status) && link->received.takeLine(&line, link->maxLineSize) == HvLineStatus::TooLong) {
        doRefuseLongLine();
        status = -2;
    }
    if (lineBytes != nullptr) {
        *lineBytes = line.size();
    }
    if (err != nullptr) {
        *err = status;
    }
    if (status != 0 || line.isEmpty()) {
        return QByteArray();
    }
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
        if (err != nullptr) {
            *err = 0;
        }
        return HvMsg();
    }
    // What is logged of this line comes after the empty lines before it.
    doLogWaiting();
    if (status != 0) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Reading from socket: error " << status;
        if (err != nullptr) {
            *err = -1;
        }
        return HvMsg();
    }
    if (err != nullptr) {
        *err = 0;
    }
    if (kind != HvWire::Payload::Tagged) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Decoding: error " << -1;
        noteEndReason(R"(Line is not a message: the format tag "a" is missing: )" + reasonLine(payload));
        if (err != nullptr) {
            *err = -1;
        }
        return HvMsg();
    }
    if (traceMessages) {
        HV_LOG(INFO, "HvServer::readMsgFromSocket") << "(i) " << hvLogEscaped(json);
    }
    HvMsg msg;
    HvDecodeFault fault;
    msg.fromJson(json, &fault);
    if (msg.isEmpty()) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Message format: error";
        noteEndReason("Line is not a message: " + fault.text() + ": " + reasonLine(payload));
        if (err != nullptr) {
            *err = -1;
        }
    }
    return msg;
}
