// The client's socket: its bytes read by us, so that a half-closed client still gets its answers.
#include "hvspeersocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hvwire.h"

HvPeerSocket::ReadResult HvPeerSocket::readInto(HvLineBuffer& buffer, qint64 maxBytes)
{
    if (streamEnded)
        return ReadResult::EndOfStream;
    const qintptr descriptor = socketDescriptor();
    if (descriptor < 0 || state() != ConnectedState)
        return ReadResult::Nothing;
    // One byte at least, so that the end of the stream and errors are seen too.
    const qint64 wanted = qBound<qint64>(1, bytesAvailable(), maxBytes);
    ssize_t got = -1;
    int error = 0;
    buffer.appendWith(wanted, [&](char* into, qint64 size) {
        do {
            got = ::recv(static_cast<int>(descriptor), into, static_cast<size_t>(size), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        error = got < 0 ? errno : 0;
        return static_cast<qint64>(got);
    });
    if (got > 0) {
        bytesRead += got;
        return ReadResult::Data;
    }
    if (got == 0) {
        streamEnded = true;
        return ReadResult::EndOfStream;
    }
    if (error == EAGAIN || error == EWOULDBLOCK)
        return ReadResult::Nothing;
    setReadError(error);
    return ReadResult::Failed;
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
        setErrorString(QString::fromLocal8Bit(std::strerror(error)));
        break;
    }
}

void HvTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new HvPeerSocket(this);
    // A socket that cannot take the descriptor is refused as invalid when it is admitted.
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState))
        ::close(static_cast<int>(descriptor));
    pending.push_back(socket);
    if (pending.size() >= static_cast<size_t>(maxPendingConnections()))
        pauseAccepting();
}

HvPeerSocket* HvTcpServer::nextPendingPeer()
{
    if (pending.empty())
        return nullptr;
    HvPeerSocket* socket = pending.front();
    pending.pop_front();
    if (isListening())
        resumeAccepting();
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
