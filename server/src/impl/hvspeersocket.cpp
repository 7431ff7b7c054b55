// The client's socket: its bytes read by us, so that a half-closed client still gets its answers.
#include "hvspeersocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "hverrno.h"
#include "hvscounters.h"
#include "hvwire.h"

namespace {

// Bytes taken from the system in one read. A read that returns fewer has emptied the socket.
constexpr size_t kReadChunk = size_t { 64 } * 1024;

} // namespace

HvPeerSocket::ReadResult HvPeerSocket::readInto(HvLineBuffer& buffer)
{
    if (streamEnded) {
        return ReadResult::EndOfStream;
    }
    const qintptr descriptor = socketDescriptor();
    if (drained || descriptor < 0 || state() != ConnectedState) {
        drained = true;
        return ReadResult::Nothing;
    }
    char chunk[kReadChunk];
    ssize_t got = -1;
    do {
        got = ::recv(static_cast<int>(descriptor), chunk, sizeof(chunk), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        buffer.append(chunk, got);
        bytesRead += got;
        HvsCounters::add(HVS_COUNTER_BYTES_RECEIVED, got);
        drained = static_cast<size_t>(got) < sizeof(chunk);
        return ReadResult::Data;
    }
    if (got == 0) {
        streamEnded = true;
        return ReadResult::EndOfStream;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained = true;
        return ReadResult::Nothing;
    }
    drained = true;
    setReadError(errno);
    return ReadResult::Failed;
}

qint64 HvPeerSocket::writeData(const char* data, qint64 size)
{
    const qint64 accepted = QAbstractSocket::writeData(data, size);
    if (accepted > 0) {
        HvsCounters::add(HVS_COUNTER_BYTES_WRITTEN, accepted);
    }
    return accepted;
}

void HvPeerSocket::watchForMore()
{
    // An unbuffered socket's empty read re-arms its notification and reads nothing.
    QAbstractSocket::readData(nullptr, 0);
}

void HvPeerSocket::setReadError(int error)
{
    switch (error) {
    case ECONNRESET:
    case EPIPE:
        setSocketError(RemoteHostClosedError);
        setErrorString(QStringLiteral("The remote host closed the connection"));
        break;
    case ETIMEDOUT:
        setSocketError(SocketTimeoutError);
        setErrorString(QStringLiteral("Network operation timed out"));
        break;
    default:
        setSocketError(NetworkError);
        setErrorString(QString::fromLocal8Bit(hvErrnoText(error)));
        break;
    }
}

void HvTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new HvPeerSocket(this);
    // A socket that cannot take the descriptor is refused as invalid when it is admitted.
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState)) {
        ::close(static_cast<int>(descriptor));
    }
    pending.push_back(socket);
    if (pending.size() >= static_cast<size_t>(maxPendingConnections())) {
        pauseAccepting();
    }
}

HvPeerSocket* HvTcpServer::nextPendingPeer()
{
    if (pending.empty()) {
        return nullptr;
    }
    HvPeerSocket* socket = pending.front();
    pending.pop_front();
    if (isListening()) {
        resumeAccepting();
    }
    return socket;
}

void HvTcpServer::discardPending()
{
    for (HvPeerSocket* socket : pending) {
        socket->abort();
        delete socket;
    }
    pending.clear();
}
