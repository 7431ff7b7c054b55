// Supervision: the handshake limit, the keep-alive, the receive silence and the output backlog, at each tick.
#include "hvlog.h"
#include "hvsimpl.h"

namespace {

bool expired(const QElapsedTimer& clock, qint64 limitMs)
{
    return !clock.isValid() || clock.hasExpired(limitMs);
}

} // namespace

void HvServer::fsmOnEvent_TimerTimeout()
{
    if (!supervisionTimer.isActive()) {
        return;
    }
    guardState();
    if (isConnecting()) {
        if (expired(connectingTimer, kHandshakeTimeoutMs)) {
            noteEndReason("Handshake not finished within " + QByteArray::number(kHandshakeTimeoutMs) + " ms");
            doAbandonHandshake();
        }
        return;
    }
    switch (state) {
    case Listening:
        if (server.hasPendingConnections()) {
            HV_LOG(WARNING, "HvServer::fsmOnEvent_TimerTimeout")
                << "Additional pending connections detected from timer";
            fsmOnEvent_ServerNewConnection();
        }
        break;
    case Connected:
        doSuperviseConnected();
        break;
    default:
        break;
    }
}

void HvServer::doSuperviseConnected()
{
    if (expired(sendTimer, kKeepAliveIntervalMs)) {
        HvMsg alive;
        alive.makeAlive();
        int32_t status = SendFailed;
        doOutMsgSend(&alive, nullptr, &status);
        if (status != SendDone || !link->writeHeldLines()) {
            doDropConnection(HVS_BRK_KEEPALIVE_FAILED);
            return;
        }
        sendTimer.start();
    }
    // A client that the server itself has stopped reading from is not silent; one that does not
    // read what it is sent is judged by how long its backlog lasts. Once the client has ended
    // its stream, the limit bounds how long its last lines wait for the host.
    if ((link->readingPaused || link->isOutputBacklogged()) && !link->clientEnded()) {
        receiveTimer.start();
    }
    if (!link->isOutputBacklogged()) {
        link->backlogTimer.invalidate();
    } else if (!link->backlogTimer.isValid()) {
        link->backlogTimer.start();
    } else if (link->backlogTimer.hasExpired(kReceiveTimeoutMs)) {
        noteEndReason("Client does not read: more than " + QByteArray::number(link->maxUnsentBytes)
            + " bytes unsent (network/max_unsent_bytes) for " + QByteArray::number(kReceiveTimeoutMs) + " ms");
        doDropConnection(HVS_BRK_SEND_FAILED, "Client does not read: output backlog not drained");
        return;
    }
    if (!expired(receiveTimer, kReceiveTimeoutMs)) {
        return;
    }
    if (!link->clientEnded()) {
        doDropConnection(HVS_BRK_SILENCE);
        return;
    }
    HV_LOG(WARNING, "HvServer::fsmOnEvent_TimerTimeout")
        << "Client ended its stream; its last lines were not taken within " << kReceiveTimeoutMs
        << " ms: " << link->received.pending() << " bytes dropped";
    noteEndReason("Client closed the connection; its last lines were not taken within "
        + QByteArray::number(kReceiveTimeoutMs) + " ms");
    doDropConnection(HVS_BRK_DISCONNECTED);
}
