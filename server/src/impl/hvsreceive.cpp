// Receiving: the read pass over the client's bytes, and messages from the client acknowledged and
// queued for the host, within the queue's bounds.
#include <QAbstractSocket>

#include <new>
#include <utility>

#include "hvlog.h"
#include "hvlogescape.h"
#include "hvscounters.h"
#include "hvsimpl.h"
#include "hvstimeofday.h"

void HvServer::fsmOnEvent_SocketReadyRead()
{
    if (traceMessages) {
        // "recieved" is the required text of this trace line.
        HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "(bytes recieved at " << hvTimeOfDayText() << ")";
    }
    doGuardedReadyRead();
}

void HvServer::resumeReceiving()
{
    if (!link || !link->receiveYielded) {
        return;
    }
    link->receiveYielded = false;
    doGuardedReadyRead();
}

void HvServer::doDrainYieldedReceive()
{
    // What the client sent before it left, or before another client is judged, comes first.
    if (!link || !link->receiveYielded) {
        return;
    }
    // Held across the pass: a link that ends in it is kept until the next admission.
    HvClientLink* current = link.get();
    current->receiveYielded = false;
    const bool wasDraining = std::exchange(current->drainingReceive, true);
    doGuardedReadyRead();
    current->drainingReceive = wasDraining;
}

void HvServer::doGuardedReadyRead()
{
    if (link) {
        link->socket->beginPass();
    }
    try {
        doReadyRead();
    } catch (const std::bad_alloc&) {
        // What the peer sent must not take the process down: only its connection ends.
        if (link) {
            link->received.clear();
        }
        HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Out of memory while reading";
        noteEndReason("Out of memory while reading");
        if (state == Connected) {
            doDropConnection(HVS_BRK_RECEIVE_FAILED, "Out of memory while reading");
        } else if (isConnecting()) {
            doAbandonHandshake();
        }
    }
}

void HvServer::doReadyRead()
{
    guardState();
    switch (state) {
    case Connecting1:
        if (doAwaitFirstLine()) {
            doHandshakeExchange(HvHandshake::Exchange::Prefix, Connecting2);
        }
        break;
    case Connecting3:
        doHandshakeExchange(HvHandshake::Exchange::Revision, Connecting4);
        break;
    case Connecting5:
        doHandshakeExchange(HvHandshake::Exchange::Version, Connecting6);
        break;
    case Connected:
        doReceiveMessages();
        break;
    default:
        // Bytes stay in the socket until the state moves on.
        break;
    }
    doAfterReadPass();
}

void HvServer::doAfterReadPass()
{
    if (!link) {
        return;
    }
    if (link->readFailed) {
        doOnReadFailure();
        return;
    }
    if (link->clientEnded()) {
        doOnEndOfStream();
        return;
    }
    // A pass that stopped early leaves bytes in the socket: they are read when reading resumes.
    if (isReadingState() && !link->readingPaused && !link->outputPaused && !link->receiveYielded) {
        link->socket->watchForMore();
    }
}

void HvServer::doOnReadFailure()
{
    // A client that fails the TLS handshake is one more failed handshake: one line says why.
    if (isConnecting() && link->socket->tlsHandshakeFailed()) {
        noteEndReason(hvLogEscaped(link->socket->errorString().toUtf8()));
        doAbandonHandshake();
        return;
    }
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketError")
        << "(socket error " << static_cast<int>(link->socket->error()) << ")";
    noteEndReason(readFailureReason());
    if (isConnecting()) {
        doAbandonHandshake();
        return;
    }
    switch (state) {
    case Connected:
        doDropConnection(HVS_BRK_DISCONNECTED);
        break;
    default:
        break;
    }
}

void HvServer::doOnEndOfStream()
{
    // The client sends nothing more, but what it sent before is still served: the lines held are
    // handled (waiting for room in the queue if need be), then the connection closes once every
    // ACK and every message accepted has been written.
    if (isConnecting()) {
        if (!link->received.hasLine()) {
            noteEndReason("Client closed the connection during the handshake", true);
            doAbandonHandshake();
        }
        return;
    }
    switch (state) {
    case Connected:
        if (!link->readingPaused && !link->outputPaused && !link->receiveYielded && !link->received.hasLine()) {
            doCloseEndedStream();
        }
        break;
    default:
        break;
    }
}

void HvServer::doCloseEndedStream()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "Client ended its stream";
    if (link->received.pending() > 0) {
        HV_LOG(WARNING, "HvServer::fsmOnEvent_SocketReadyRead")
            << "Client ended its stream inside a line: " << link->received.pending() << " bytes dropped";
        noteEndReason("Client closed the connection inside a line: " + QByteArray::number(link->received.pending())
            + " bytes dropped");
    }
    doDropConnection(HVS_BRK_DISCONNECTED);
}

void HvServer::doReceiveMessages()
{
    doReceiveBufferedMessages();
    doLogWaiting();
    incomingQueue.publish();
}

void HvServer::doLogWaiting()
{
    // A flood of empty lines would otherwise make one entry each.
    if (waitingCount == 1) {
        // The label names the step of the protocol that waits, as the log has it.
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message is not full - waiting";
    } else if (waitingCount > 1) {
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived")
            << "Incoming message is not full - waiting (" << waitingCount << " times)";
    }
    waitingCount = 0;
}

void HvServer::doReceiveBufferedMessages()
{
    while (state == Connected) {
        // A full queue, or answers that the client does not read, leave further lines in the
        // socket, so TCP pushes back on the client.
        if (incomingQueue.isFull()) {
            link->readingPaused = true;
            return;
        }
        if (link->isOutputBacklogged()) {
            doPauseReadingForOutput();
            return;
        }
        if (nextLineOverfillsQueue()) {
            link->readingPaused = true;
            return;
        }
        int32_t result = ReceiveInvalid;
        doCheckServerMsgIsReceived(&result);
        if (result < 0) {
            // "Recieving" is the required text; the label names the step, not this function.
            HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Recieving error (" << result << ")";
            HvsCounters::add(HVS_COUNTER_LINES_REFUSED, result == ReceiveInvalid ? 1 : 0);
            doDropConnection(HVS_BRK_RECEIVE_FAILED);
            return;
        }
        if (result == ReceiveTaken) {
            receiveTimer.start();
            if (shouldYieldToHostCall()) {
                link->receiveYielded = true;
                return;
            }
            continue;
        }
        // An empty line is consumed; a line behind it must not wait for more data.
        if (!link->lineMayBeBuffered()) {
            return;
        }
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
        if (msg.version() != handshake.agreedVersion()) {
            // The id, type and version run together: the required form of this line.
            HV_LOG(ERROR, "HvServer::doCheckServerMsgIsReceived")
                << "Incoming message (" << msg.id() << msg.type() << msg.version() << hvLogEscaped(msg.name())
                << ") rejected (has incorrect version)";
            noteEndReason("Request version " + QByteArray::number(msg.version()) + " is not the agreed version "
                + QByteArray::number(handshake.agreedVersion()));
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
            noteEndReason(
                "The ACK of request " + QByteArray::number(msg.id()) + " could not be written: " + socketErrorText());
            *result = ReceiveAckFailed;
            return;
        }
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message enqueued";
        HvsCounters::add(HVS_COUNTER_REQUESTS_RECEIVED);
        msg.setConnection(connectionSerial);
        incomingQueue.push(std::move(msg), lineBytes);
        link->unsentLines.expectAnswer();
        *result = ReceiveTaken;
        return;
    }
    case ACK:
        outgoingIds.acknowledge(msg.reqId());
        publishDelivery();
        *result = ReceiveTaken;
        return;
    case ALI:
    case SRQ:
    case SRS:
    case SSI:
        *result = ReceiveTaken;
        return;
    default:
        noteEndReason(QByteArray("A client does not send messages of type ") + HvMsg::typeName(msg.type()));
        *result = ReceiveInvalid;
        return;
    }
}

bool HvServer::nextLineOverfillsQueue()
{
    // A line is taken only if it fits beside what is queued; an empty queue takes any line.
    return !incomingQueue.isEmpty() && link->fetchLine()
        && incomingQueue.wouldOverfill(link->received.nextLineLength());
}

int32_t HvServer::inMsgCount() const
{
    return incomingQueue.size();
}

int32_t HvServer::inMsgGetNext(HvMsg* msgin)
{
    if (incomingQueue.isEmpty()) {
        if (msgin != nullptr) {
            msgin->clear();
        }
        // A host that finds the queue empty has answered everything it will for now, unless
        // the receive loop left lines for this call.
        if (!link || !link->receiveYielded) {
            doFlushSocket();
        }
        return -1;
    }
    if (msgin == nullptr) {
        return 0;
    }
    incomingQueue.takeNext(*msgin);
    if (link && link->readingPaused && !incomingQueue.isFull()) {
        link->readingPaused = false;
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    }
    return 0;
}
