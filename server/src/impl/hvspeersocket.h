#ifndef HVSPEERSOCKET_H
#define HVSPEERSOCKET_H

#include <QAbstractSocket>
#include <QTcpServer>

#include <deque>

class HvLineBuffer;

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

    explicit HvPeerSocket(QObject* parent)
        : QAbstractSocket(TcpSocket, parent)
    {
    }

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
    // Every write to the client passes here, so the bytes are counted once.
    qint64 writeData(const char* data, qint64 size) override;

private:
    void setReadError(int error);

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
