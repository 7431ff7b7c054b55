#ifndef CLITESTSUPPORT_H
#define CLITESTSUPPORT_H

#include "hvmsg.h"
#include "hvwire.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <thread>

struct ClientRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs halvo-client with the arguments and the input on its stdin. A run that has not ended
// within limitMs is killed by its pid and reported as not finished.
ClientRun runClient(const QStringList& args, const QByteArray& input = QByteArray(), int limitMs = 20000);

// Whether a socket can be bound to the loopback address (::1 may be missing).
bool canBind(const char* address);
// A port on the loopback address where nothing listens at the moment.
uint16_t unusedPort(const char* address = "127.0.0.1");

// The example echo host, started in a temporary directory with an INI of its own on a free
// port; ended by its pid with SIGTERM.
class EchoHost
{
public:
    // clientAddress: the one client address the host admits (it listens on every address).
    explicit EchoHost(const char* clientAddress = "127.0.0.1");
    EchoHost(const EchoHost&) = delete;
    EchoHost& operator=(const EchoHost&) = delete;
    ~EchoHost();

    bool serving() const { return m_serving; }
    uint16_t port() const { return m_port; }
    // HOST:PORT as the client takes it, the host being the admitted address.
    QString endpoint() const;
    // Waits until the host has reported `count` ended connections in all, so that the next
    // client is not turned away as a second one while the host still serves the last.
    bool waitForClientsGone(int count, int limitMs = 5000);

private:
    bool start(const QByteArray& clientAddress);
    void collectOutput(int waitMs);

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_clientAddress;
    QByteArray m_output;
    uint16_t m_port = 0;
    bool m_serving = false;
};

// The server's end of one connection, for a script. Every read is bounded.
class ScriptPeer
{
public:
    explicit ScriptPeer(int fd) : m_fd(fd) {}

    // The next line, trimmed; false on time-out or when the client has closed.
    bool readLine(QByteArray* line, int timeoutMs = 5000);
    // The next message other than a keep-alive; the empty record on time-out, close or a
    // line that is not a message.
    HvMsg readMsg(int timeoutMs = 5000);
    // Every message other than a keep-alive until the client closes (or the time runs out);
    // lines that are no message are skipped.
    QList<HvMsg> readUntilClosed(int timeoutMs = 5000);
    void writeLine(const QByteArray& line);
    void writeMsg(const HvMsg& msg);
    // The three exchanges of the server side, agreeing on `version`; false if the client
    // did not play its part.
    bool answerHandshake(int32_t version = 3);

private:
    int m_fd;
    HvLineBuffer m_buffer;
};

// Listens on 127.0.0.1, port 0, and plays a script on the first connection in a thread of
// its own; finish() (or the destructor) waits for the script to end.
class ScriptedServer
{
public:
    using Script = std::function<void(ScriptPeer&)>;

    explicit ScriptedServer(Script script);
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();

    QString endpoint() const { return "127.0.0.1:" + QString::number(m_port); }
    void finish();

private:
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// A RES to the request, with the given id and error.
HvMsg responseTo(const HvMsg& request, int32_t id, int32_t errCode = 0, const QByteArray& errText = QByteArray());
// A SIG with the id a server stamped on it; 0 gives the id-less form of an older server.
HvMsg signalMsg(const QByteArray& name, int32_t id, int32_t version = 3);

#endif
