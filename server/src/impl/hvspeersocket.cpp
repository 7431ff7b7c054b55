// The client's socket: its bytes read by us, so that a half-closed client still gets its answers.
#include "hvspeersocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "hverrno.h"
#include "hvlog.h"
#include "hvlogescape.h"
#include "hvscounters.h"
#include "hvstlssession.h"
#include "hvwire.h"

namespace {

// Bytes taken from the system in one read. A read that returns fewer has emptied the socket.
constexpr size_t kReadChunk = size_t { 64 } * 1024;

// Plaintext encrypted in one piece: the ciphertext waits in memory until the socket takes it.
constexpr qint64 kTlsWritePiece = qint64 { 256 } * 1024;

} // namespace

HvPeerSocket::HvPeerSocket(QObject* parent)
    : QAbstractSocket(TcpSocket, parent)
{
}

HvPeerSocket::~HvPeerSocket() = default;

void HvPeerSocket::startTls(std::unique_ptr<HvTlsSession> tlsSession)
{
    tls = std::move(tlsSession);
}

bool HvPeerSocket::tlsHandshakeFailed() const
{
    return tls && tls->failed() && !tls->established();
}

void HvPeerSocket::disconnectFromHost()
{
    if (tls && state() == ConnectedState) {
        tls->close();
        writeTlsOutput();
    }
    QAbstractSocket::disconnectFromHost();
}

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
        bytesRead += got;
        HvsCounters::add(HVS_COUNTER_BYTES_RECEIVED, got);
        drained = static_cast<size_t>(got) < sizeof(chunk);
        if (tls) {
            return receiveTls(chunk, got, buffer);
        }
        buffer.append(chunk, got);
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

HvPeerSocket::ReadResult HvPeerSocket::receiveTls(const char* data, qint64 size, HvLineBuffer& buffer)
{
    const bool wasEstablished = tls->established();
    const HvTlsSession::Result result = tls->receive(data, size, buffer);
    // The handshake's answers, and the alert of a failure, leave at once.
    const bool written = writeTlsOutput();
    if (!wasEstablished && tls->established()) {
        HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead")
            << "TLS handshake done: " << hvLogEscaped(tls->description());
    }
    switch (result) {
    case HvTlsSession::Result::Ok:
        return written ? ReadResult::Data : ReadResult::Failed;
    case HvTlsSession::Result::Closed:
        // The client's close_notify: as a TCP end of stream, it sends nothing more.
        streamEnded = true;
        return ReadResult::Data;
    case HvTlsSession::Result::Failed:
        break;
    }
    drained = true;
    setTlsError(!wasEstablished);
    return ReadResult::Failed;
}

qint64 HvPeerSocket::writeData(const char* data, qint64 size)
{
    if (!tls) {
        return writeToWire(data, size);
    }
    for (qint64 offset = 0; offset < size; offset += kTlsWritePiece) {
        if (!tls->send(data + offset, std::min(kTlsWritePiece, size - offset))) {
            setTlsError(false);
            return -1;
        }
        if (!writeTlsOutput()) {
            return -1;
        }
    }
    return size;
}

bool HvPeerSocket::writeTlsOutput()
{
    const QByteArray bytes = tls->takeOutgoing();
    return bytes.isEmpty() || writeToWire(bytes.constData(), bytes.size()) >= 0;
}

// Every byte to the client passes here, ciphertext when TLS is on, so the bytes are counted once.
qint64 HvPeerSocket::writeToWire(const char* data, qint64 size)
{
    const qint64 accepted = QAbstractSocket::writeData(data, size);
    if (accepted > 0) {
        HvsCounters::add(HVS_COUNTER_BYTES_WRITTEN, accepted);
    }
    return accepted;
}

void HvPeerSocket::setTlsError(bool duringHandshake)
{
    setSocketError(duringHandshake ? SslHandshakeFailedError : SslInternalError);
    const QByteArray what = duringHandshake ? "TLS handshake failed: " : "TLS record refused: ";
    setErrorString(QString::fromUtf8(what + tls->failure()));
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
