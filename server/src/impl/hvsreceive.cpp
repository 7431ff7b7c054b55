// Receiving: messages from the client acknowledged and queued for the host, within the queue's bounds.
#include "hvsimpl.h"

#include <QAbstractSocket>

#include "hvlog.h"
#include "hvlogescape.h"

void HvServer::doReceiveMessages()
{
    doReceiveBufferedMessages();
    doLogWaiting();
    doPublishQueueSize();
}

void HvServer::doLogWaiting()
{
    // A flood of empty lines would otherwise make one entry each.
    if (waitingCount == 1)
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message is not full - waiting";
    else if (waitingCount > 1)
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived")
            << "Incoming message is not full - waiting (" << waitingCount << " times)";
    waitingCount = 0;
}

void HvServer::doReceiveBufferedMessages()
{
    while (state == Connected) {
        // A full queue, or answers that the client does not read, leave further lines in the
        // socket, so TCP pushes back on the client.
        if (isIncomingQueueFull()) {
            readingPaused = true;
            return;
        }
        if (isOutputBacklogged()) {
            doPauseReadingForOutput();
            return;
        }
        if (nextLineOverfillsQueue()) {
            readingPaused = true;
            return;
        }
        int32_t result = ReceiveInvalid;
        doCheckServerMsgIsReceived(&result);
        if (result < 0) {
            HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Recieving error (" << result << ")";
            doDropConnection(HVS_BRK_RECEIVE_FAILED);
            return;
        }
        if (result == ReceiveTaken) {
            receiveTimer.start();
            if (shouldYieldToHostCall()) {
                receiveYielded = true;
                return;
            }
            continue;
        }
        // An empty line is consumed; a line behind it must not wait for more data.
        if (!lineMayBeBuffered())
            return;
    }
}

void HvServer::doCheckServerMsgIsReceived(int32_t* result)
{
    int32_t err = 0;
    qint64 lineBytes = 0;
    HvMsg msg = readMsgFromSocket(&err, &lineBytes);
    if (err != 0) {
        *result = ReceiveInvalid;
        return;
    }
    if (msg.isEmpty()) {
        ++waitingCount;
        *result = ReceiveNothing;
        return;
    }
    switch (msg.type()) {
    case REQ: {
        if (msg.version() != agreedVersion) {
            HV_LOG(ERROR, "HvServer::doCheckServerMsgIsReceived")
                << "Incoming message (" << msg.id() << msg.type() << msg.version() << hvLogEscaped(msg.name())
                << ") rejected (has incorrect version)";
            *result = ReceiveInvalid;
            return;
        }
        HvMsg ack;
        ack.makeAck(msg, 0, QByteArray());
        int32_t sent = SendFailed;
        doOutMsgSend(&ack, nullptr, &sent);
        if (sent != SendDone) {
            HV_LOG(ERROR, "HvServer::doCheckServerMsgIsReceived")
                << "Incoming message (" << msg.id() << msg.type() << msg.version() << hvLogEscaped(msg.name())
                << ") rejected (cannot be ACKed because sending error)";
            *result = ReceiveAckFailed;
            return;
        }
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message enqueued";
        msg.setConnection(connectionSerial);
        doQueueIncoming(std::move(msg), lineBytes);
        *result = ReceiveTaken;
        return;
    }
    case ACK:
        lastAckedMsgId = msg.reqId();
        *result = ReceiveTaken;
        return;
    case ALI:
    case SRQ:
    case SRS:
    case SSI:
        *result = ReceiveTaken;
        return;
    default:
        *result = ReceiveInvalid;
        return;
    }
}

bool HvServer::isIncomingQueueFull() const
{
    // A message larger than the byte bound is still taken when the queue is empty.
    return incomingQueue.size() >= static_cast<size_t>(maxQueuedMessages)
        || (!incomingQueue.empty() && queuedLineBytes >= maxQueuedBytes);
}

bool HvServer::nextLineOverfillsQueue()
{
    // A line is taken only if it fits beside what is queued; an empty queue takes any line.
    return !incomingQueue.empty() && fetchLine() && queuedLineBytes + received.nextLineLength() > maxQueuedBytes;
}

int32_t HvServer::inMsgCount() const
{
    return static_cast<int32_t>(incomingQueue.size());
}

int32_t HvServer::inMsgGetNext(HvMsg* msgin)
{
    if (incomingQueue.empty()) {
        if (msgin)
            msgin->clear();
        // A host that finds the queue empty has answered everything it will for now, unless
        // the receive loop left lines for this call.
        if (!receiveYielded)
            doFlushSocket();
        return -1;
    }
    if (!msgin)
        return 0;
    *msgin = std::move(incomingQueue.front().msg);
    queuedLineBytes -= incomingQueue.front().lineBytes;
    incomingQueue.pop_front();
    doPublishQueueSize();
    if (readingPaused && !isIncomingQueueFull()) {
        readingPaused = false;
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    }
    return 0;
}

void HvServer::enqueue(HvMsg&& msg)
{
    doQueueIncoming(std::move(msg), 0);
    doPublishQueueSize();
}

void HvServer::doQueueIncoming(HvMsg&& msg, qint64 lineBytes)
{
    incomingQueue.push_back({ std::move(msg), lineBytes });
    queuedLineBytes += lineBytes;
}

void HvServer::doPublishQueueSize()
{
    if (queueMonitor)
        queueMonitor->publish(inMsgCount());
}
