// Sending: host messages stamped with fresh ids, the held lines flushed, and the bound on what the
// client has not taken.
#include <QAbstractSocket>

#include <chrono>
#include <utility>

#include "hveventdispatcher.h"
#include "hvlog.h"
#include "hvscounters.h"
#include "hvsimpl.h"
#include "hvwire.h"

void HvServer::doPauseReadingForOutput()
{
    if (link->outputPaused) {
        return;
    }
    link->outputPaused = true;
    if (!link->backlogTimer.isValid()) {
        link->backlogTimer.start();
    }
    HV_LOG(WARNING, "HvServer::doReceiveBufferedMessages")
        << "Client does not read: " << link->unsentBytes()
        << " bytes unsent, reading paused (network/max_unsent_bytes)";
}

void HvServer::doResumeReadingIfDrained()
{
    if (!link->outputPaused || link->isOutputBacklogged()) {
        return;
    }
    link->outputPaused = false;
    link->backlogTimer.invalidate();
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketBytesWritten") << "Output backlog drained, reading resumed";
    QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
}

int32_t HvServer::outMsgSend(const HvMsg* msgout, int32_t* msgout_id)
{
    HV_LOG(INFO, "HvServer::outMsgSend") << "command SendMessage {";
    const int32_t result = fsmOnCommand_OutMsgSend(msgout, msgout_id);
    // Logged on every message the host sends: the bracket's end takes the log's lock once.
    HvLogGroup group;
    HV_LOG_IN(group, INFO, "HvServer::outMsgSend") << "- (out)msgout_id: " << (msgout_id != nullptr ? *msgout_id : -1);
    HV_LOG_IN(group, INFO, "HvServer::outMsgSend") << "- return " << result;
    HV_LOG_IN(group, INFO, "HvServer::outMsgSend") << "} (command SendMessage)";
    return result;
}

int32_t HvServer::fsmOnCommand_OutMsgSend(const HvMsg* msgout, int32_t* msgout_id)
{
    guardState();
    if (state != Connected) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend") << "Server NOT connected. Output message skipped";
        if (msgout_id != nullptr) {
            *msgout_id = 0;
        }
        commandError = HVS_ERR_NOT_CONNECTED;
        return -1;
    }
    if (answersAnEndedConnection(msgout)) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend")
            << "Response to request " << msgout->reqId() << " of a connection that has ended. Output message skipped";
        if (msgout_id != nullptr) {
            *msgout_id = 0;
        }
        commandError = HVS_ERR_CONNECTION_ENDED;
        return -1;
    }
    // Past the bound the client is not reading: a further message would only grow our memory.
    if (link->isOutputBacklogged() && (msgout != nullptr) && msgout->isUserMsg()) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend")
            << "Output backlog full (" << link->unsentBytes()
            << " bytes unsent, network/max_unsent_bytes). Output message skipped";
        if (msgout_id != nullptr) {
            *msgout_id = 0;
        }
        commandError = HVS_ERR_BACKLOG_FULL;
        HvsCounters::add(HVS_COUNTER_SENDS_BACKLOG_FULL);
        return -1;
    }
    int32_t sent = SendFailed;
    doOutMsgSend(msgout, msgout_id, &sent);
    if (sent == SendFailed) {
        commandError = HVS_ERR_WRITE_FAILED;
        doDropConnection(HVS_BRK_SEND_FAILED);
        return -1;
    }
    if (sent == SendSkipped) {
        // Skipped for being empty, or for its version (the only other reason).
        commandError = (msgout == nullptr) || msgout->isEmpty() ? HVS_ERR_NO_MESSAGE : HVS_ERR_WRONG_VERSION;
        return -1;
    }
    sendTimer.start();
    // A host with more requests to answer is likely to send again at once: its answers then
    // leave together, when it pauses or the queue runs empty. Lines that the receive loop left
    // for this call are more requests on their way.
    if (incomingQueue.isEmpty() && !link->receiveYielded) {
        doFlushSocket();
        if (state != Connected) {
            commandError = HVS_ERR_WRITE_FAILED;
            return -1;
        }
    }
    return 0;
}

void HvServer::doFlushSocket()
{
    if (state != Connected || !link) {
        return;
    }
    if (!link->writeHeldLines()) {
        doDropConnection(HVS_BRK_SEND_FAILED);
    }
}

void HvServer::doFlushSocketBeforeIdle()
{
    // The host is waking for the request just ACKed: its answer, a few dozen microseconds away,
    // leaves in the ACK's write. The wait is bounded, so a host that is slow does not hold it.
    const qint64 holdNs = link ? link->unsentLines.answerHoldLeftNs() : 0;
    if (holdNs > 0 && idleDispatcher != nullptr && state == Connected) {
        idleDispatcher->limitNextWait(std::chrono::nanoseconds(holdNs));
        return;
    }
    doFlushSocket();
}

void HvServer::doFlushSocketIfStale()
{
    // However the host goes on calling, nothing it sent waits longer than this.
    if (link && link->unsentLines.isStale()) {
        doFlushSocket();
    }
}

void HvServer::doOutMsgSend(const HvMsg* msg, int32_t* msgout_id, int32_t* result)
{
    *result = SendFailed;
    if ((msg == nullptr) || msg->isEmpty()) {
        if (msgout_id != nullptr) {
            *msgout_id = 0;
        }
        *result = SendSkipped;
        return;
    }
    // The caller's message is never changed: a user message is written with its new id as a
    // stamped copy of it would be, without copying its parameters.
    const bool userMsg = msg->isUserMsg();
    int32_t id = msg->id();
    if (userMsg) {
        id = outgoingIds.stampNext();
        if (msgout_id != nullptr) {
            *msgout_id = id;
        }
        if (msg->version() != handshake.agreedVersion()) {
            HV_LOG(ERROR, "HvServer::doOutMsgSend")
                << "Outgoing message has incorrect command protocol version (" << msg->version() << ")";
            HV_LOG(ERROR, "HvServer::doOutMsgSend") << "(o): " << msg->toJsonWithId(id);
            *result = SendSkipped;
            return;
        }
    } else if (msgout_id != nullptr) {
        *msgout_id = id;
    }
    const QByteArray json = msg->toJsonWithId(id);
    if (userMsg && traceMessages) {
        HV_LOG(INFO, "HvServer::doOutMsgSend") << "(o): " << json;
    }
    if (writeLineToSocket(HvWire::prependFormatTag(json), true) != 0) {
        return;
    }
    if (userMsg) {
        outgoingIds.markSent(id);
        HvsCounters::add(HVS_COUNTER_MESSAGES_SENT);
        publishDelivery();
    }
    *result = SendDone;
}

bool HvServer::answersAnEndedConnection(const HvMsg* msg) const
{
    // The client now connected numbers its requests afresh: the answer would pass for one to it.
    return (msg != nullptr) && msg->type() == RES && msg->connection() != 0 && msg->connection() != connectionSerial;
}

bool HvServer::hasUndeliveredOutMsg() const
{
    return outgoingIds.hasUndelivered();
}
