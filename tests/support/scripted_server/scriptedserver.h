#ifndef FAKESERVER_H
#define FAKESERVER_H

#include "hvmsg.h"
#include "hvwire.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <thread>

// The server's end of one accepted connection, as a script sees it. Every read is bounded.
class FakePeer
{
public:
    enum class End { Fin, Reset, StillOpen };

    explicit FakePeer(int fd) : m_fd(fd) {}
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    ~FakePeer();

    // The next line without its line feed and untrimmed; false on time-out or end of stream.
    bool readLine(QByteArray* line, int timeoutMs = 2000);
    // The JSON text of the next encoded, tagged line; empty when there is none.
    QByteArray readJson(int timeoutMs = 2000);
    void write(const QByteArray& bytes);
    void writeMsg(const HvMsg& msg);
    // Reads and discards until the client ends the connection or the time runs out.
    End waitForEnd(int timeoutMs = 2000);
    // Closing without reading what the client sent, so that the client sees a plain FIN.
    void close();
    QByteArray peerAddress() const;

private:
    bool receive(int timeoutMs, int* error);

    int m_fd;
    HvLineBuffer m_buffer;
};

// Listens on a loopback address, port 0, and runs a script on the first connection in a
// thread of its own. The destructor waits for the script.
class FakeServer
{
public:
    using Script = std::function<void(FakePeer&)>;

    explicit FakeServer(Script script, const char* address = "127.0.0.1");
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer();

    uint16_t port() const { return m_port; }
    bool listening() const { return m_listenFd >= 0; }

private:
    void run(const Script& script);

    uint16_t m_port = 0;
    int m_listenFd = -1;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t unusedLoopbackPort();

#endif
