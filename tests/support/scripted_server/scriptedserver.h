#ifndef SCRIPTEDSERVER_H
#define SCRIPTEDSERVER_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <thread>

#include "hvmsg.h"
#include "hvwire.h"

// The server's end of one accepted connection, as a script sees it. Every read is bounded.
class ScriptedPeer
{
public:
    enum class End { Fin, Reset, StillOpen };

    static constexpr int kReadMs = 5000;

    explicit ScriptedPeer(int socketFd)
        : fd(socketFd)
    {
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ~ScriptedPeer();

    // The next line without its line feed and untrimmed; false on time-out or end of stream.
    bool readLine(QByteArray* line, int timeoutMs = kReadMs);
    // The JSON text of the next encoded, tagged line; empty when there is none.
    QByteArray readJson(int timeoutMs = kReadMs);
    // The next message other than a keep-alive, its line trimmed as the server trims; the empty
    // record on time-out, close or a line that is not a message.
    HvMsg readMsg(int timeoutMs = kReadMs);
    // Every message other than a keep-alive until the client closes (or the time runs out);
    // lines that are no message are skipped.
    QList<HvMsg> readUntilClosed(int timeoutMs = kReadMs);
    // The bytes as they are; a short write fails the test.
    void write(const QByteArray& bytes);
    void writeLine(const QByteArray& line) { write(line + '\n'); }
    void writeMsg(const HvMsg& msg);
    // The three exchanges of the server side, agreeing on `version`; false if the client did
    // not play its part.
    bool answerHandshake(int32_t version = 3);
    // Reads and discards until the client ends the connection or the time runs out.
    End waitForEnd(int timeoutMs = kReadMs);
    // Writes the bytes again and again, and discards what the client sends meanwhile, until the
    // client ends the connection (true) or durationMs have passed (false).
    bool flood(const QByteArray& bytes, int durationMs);
    // Closing without reading what the client sent, so that the client sees a plain FIN.
    void close();
    QByteArray peerAddress() const;

private:
    bool receive(int timeoutMs, int* error);

    int fd;
    HvLineBuffer buffer;
};

// Listens on a loopback address, port 0, and plays a script on the first connection in a
// thread of its own; finish() (or the destructor) waits for the script to end.
class ScriptedServer
{
public:
    using Script = std::function<void(ScriptedPeer&)>;

    explicit ScriptedServer(Script script, const char* address = "127.0.0.1");
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();

    uint16_t port() const { return listenPort; }
    bool listening() const { return listenFd >= 0; }
    // HOST:PORT as the reference client takes it.
    QString endpoint() const;
    void finish();

private:
    void run(const Script& script);

    QByteArray listenAddress;
    uint16_t listenPort = 0;
    int listenFd = -1;
    std::thread scriptThread;
};

// Whether a socket can be bound to the loopback address (::1 may be missing).
bool canBind(const char* address);
// A port on the loopback address where nothing listens at the moment; 0 when none was found.
uint16_t unusedPort(const char* address = "127.0.0.1");

#endif
