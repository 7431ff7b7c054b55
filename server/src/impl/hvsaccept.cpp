// Accepting the client: one connection at a time, from the configured address only.
#include <QAbstractSocket>

#include <cstring>
#include <poll.h>
#include <utility>

#include "hvlog.h"
#include "hvscounters.h"
#include "hvsimpl.h"
#include "hvstlscontext.h"
#include "hvstlssession.h"

namespace {

// Reads of the current socket before a new connection is judged: enough for its end to be seen
// behind the data in flight, few enough that a client that keeps sending cannot hold us here.
constexpr int kSettlePasses = 64;

bool isReadable(qintptr descriptor)
{
    pollfd entry { static_cast<int>(descriptor), POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace

void HvServer::fsmOnEvent_ServerNewConnection()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_ServerNewConnection") << "(new pending connection)";
    guardState();
    doSettleCurrentSocket();
    switch (state) {
    case Listening:
        doAdmitPendingConnection();
        break;
    default:
        doRemovePendingConnections();
        break;
    }
}

void HvServer::doSettleCurrentSocket()
{
    // A client that has just closed and connected again would otherwise be refused as a second
    // client: what its old connection already holds (data, its end, an error) comes first.
    doDrainYieldedReceive();
    // Held across the passes: a link that ends in one is kept until the next admission.
    HvClientLink* current = link.get();
    if (current == nullptr) {
        return;
    }
    const bool wasDraining = std::exchange(current->drainingReceive, true);
    HvPeerSocket* socket = current->socket;
    for (int pass = 0; pass < kSettlePasses && link.get() == current; ++pass) {
        if (socket->state() != QAbstractSocket::ConnectedState || !isReadable(socket->socketDescriptor())) {
            break;
        }
        const qint64 readBefore = socket->totalRead();
        const bool endedBefore = socket->endOfStream();
        doGuardedReadyRead();
        // A pass that took nothing (a full queue, say) would find the same the next time.
        if (socket->totalRead() == readBefore && socket->endOfStream() == endedBefore) {
            break;
        }
    }
    current->drainingReceive = wasDraining;
}

void HvServer::doRemovePendingConnections()
{
    if (!server.hasPendingConnections()) {
        return;
    }
    HV_LOG(WARNING, "HvServer::fsmOnEvent_ServerNewConnection")
        << "Unexpected incoming connections detected - start removing";
    int removed = 0;
    while (server.hasPendingConnections()) {
        HvPeerSocket* pending = server.nextPendingPeer();
        if (pending != nullptr) {
            pending->abort();
            delete pending;
        }
        ++removed;
    }
    HvsCounters::add(HVS_COUNTER_REFUSED_SECOND_CLIENT, removed);
    HV_LOG(WARNING, "HvServer::fsmOnEvent_ServerNewConnection") << "Removed " << removed << " connections";
}

void HvServer::doAdmitPendingConnection()
{
    if (!server.hasPendingConnections()) {
        return;
    }
    HvPeerSocket* candidate = server.nextPendingPeer();
    if (candidate == nullptr) {
        return;
    }
    const char* refusal = nullptr;
    if (!candidate->isOpen() || !candidate->isValid()) {
        refusal = "Socket invalid";
    } else if (candidate->state() != QAbstractSocket::ConnectedState) {
        refusal = "Socket not in connected state";
    }
    if (refusal != nullptr) {
        HV_LOG(ERROR, "HvServer::fsmOnEvent_ServerNewConnection") << refusal;
        candidate->abort();
        delete candidate;
        return;
    }
    // IPv4 addresses compare in their IPv4-mapped IPv6 form, so a dual-stack peer matches too.
    const Q_IPV6ADDR peer = candidate->peerAddress().toIPv6Address();
    const Q_IPV6ADDR expected = hostAddress.toIPv6Address();
    if (std::memcmp(peer.c, expected.c, sizeof(peer.c)) != 0) {
        HV_LOG(ERROR, "HvServer::fsmOnEvent_ServerNewConnection")
            << "Socket peer address incorrect: " << candidate->peerAddress().toString()
            << ", valid address should be: " << hostAddress.toString();
        HvsCounters::add(HVS_COUNTER_REFUSED_ADDRESS);
        candidate->abort();
        delete candidate;
        return;
    }
    // Only an admitted address gets a TLS byte; the handshake counts inside the handshake limit.
    if (tls) {
        std::unique_ptr<HvTlsSession> session = tls->newSession();
        if (!session) {
            HV_LOG(ERROR, "HvServer::fsmOnEvent_ServerNewConnection") << "TLS session could not be made";
            candidate->abort();
            delete candidate;
            return;
        }
        candidate->startTls(std::move(session));
    }

    candidate->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // The ACK of a request and the host's answer leave in separate writes; with Nagle's
    // algorithm the answer would wait for the client's delayed acknowledgement.
    candidate->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    doRetireLink();
    endReason.clear();
    link = std::make_unique<HvClientLink>(candidate, maxLineSize, maxUnsentBytes);
    HvPeerSocket* socket = candidate;
    // 0 stands for a message of no connection.
    connectionSerial = connectionSerial == UINT32_MAX ? 1 : connectionSerial + 1;
    connect(socket, SIGNAL(disconnected()), this, SLOT(fsmOnEvent_SocketDisconnected()));
    connect(socket, SIGNAL(error(QAbstractSocket::SocketError)), this,
        SLOT(fsmOnEvent_SocketError(QAbstractSocket::SocketError)));
    connect(socket, SIGNAL(readyRead()), this, SLOT(fsmOnEvent_SocketReadyRead()));
    connect(socket, SIGNAL(bytesWritten(qint64)), this, SLOT(fsmOnEvent_SocketBytesWritten()));
    HV_LOG(INFO, "HvServer::fsmOnEvent_ServerNewConnection")
        << "Client admitted: " << socket->peerAddress().toString() << " port " << socket->peerPort();
    HvsCounters::add(HVS_COUNTER_CONNECTIONS_ADMITTED);
    connectingTimer.start();
    changeState(Connecting1);
    // Bytes that arrived while the connection waited in the server had their readyRead before
    // the connection above was made.
    if (socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    } else {
        socket->watchForMore();
    }
}

void HvServer::doRetireLink()
{
    if (!endedLink) {
        return;
    }
    // A socket that still writes what its client was sent finishes that first, within the limit
    // that a stop gives it.
    endedLink->retireSocket(this, kStopFlushTimeoutMs);
    endedLink.reset();
}
