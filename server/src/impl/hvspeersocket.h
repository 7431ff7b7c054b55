#ifndef HVSPEERSOCKET_H
#define HVSPEERSOCKET_H

#include <QAbstractSocket>
#include <QTcpServer>

#include <deque>
#include <memory>

class HvLineBuffer;
class HvTlsSession;

// The client's socket. A QTcpSocket takes the end of the peer's stream for the end of the
// connection: it closes the socket and drops what it still had to write, so a client that shuts
// down only its sending side would lose its ACKs and answers. This TCP socket is unbuffered and
// its bytes are read here, so that the end of the stream is ours to handle while the socket stays
// open for writing.
class HvPeerSocket : public QAbstractSocket
{
    Q_OBJECT
public:
    enum class ReadResult {
        Data,
        // Nothing more for now.
        Nothing,
        // The client has shut down its sending side (or closed): it will send nothing more.
        EndOfStream,
        // The connection is broken; error() and errorString() tell why.
        Failed,
    };

    explicit HvPeerSocket(QObject* parent);
    ~HvPeerSocket() override;

    // From now on the connection speaks TLS: what is read is decrypted before it reaches the
    // lines, what is written is encrypted.
    void startTls(std::unique_ptr<HvTlsSession> tlsSession);
    // The TLS handshake failed; errorString() says why.
    bool tlsHandshakeFailed() const;
    // A TLS connection sends its close_notify first.
    void disconnectFromHost() override;

    // Reads what the system holds, behind the bytes held in `buffer`; once a read of the pass
    // has emptied the socket, the next ones ask the system nothing.
    ReadResult readInto(HvLineBuffer& buffer);
    // A pass of reading begins: bytes may have arrived since the last one.
    void beginPass() { drained = false; }
    // Whether a read may still find bytes in this pass.
    bool mayHoldMore() const { return !drained && !streamEnded; }
    // Asks for the next readyRead(): after one report, Qt stays silent until the bytes are read.
    void watchForMore();
    bool endOfStream() const { return streamEnded; }
    // Every byte read from this connection so far.
    qint64 totalRead() const { return bytesRead; }

protected:
    // Every write of the engine passes here: encrypted when TLS is on.
    qint64 writeData(const char* data, qint64 size) override;

private:
    void setReadError(int error);
    ReadResult receiveTls(const char* data, qint64 size, HvLineBuffer& buffer);
    // Hands what TLS made to the system; false when the write failed.
    bool writeTlsOutput();
    qint64 writeToWire(const char* data, qint64 size);
    void setTlsError(bool duringHandshake);

    std::unique_ptr<HvTlsSession> tls;

    bool streamEnded = false;
    bool drained = false;
    qint64 bytesRead = 0;
};

// Makes the server's connections HvPeerSockets and holds them until they are taken; like
// QTcpServer's own list, it takes no more from the system than maxPendingConnections().
class HvTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    ~HvTcpServer() override { discardPending(); }

    bool hasPendingConnections() const override { return !pending.empty(); }
    HvPeerSocket* nextPendingPeer();
    // Closes every connection not yet taken, as close() does for QTcpServer's own.
    void discardPending();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::deque<HvPeerSocket*> pending;
};

#endif
