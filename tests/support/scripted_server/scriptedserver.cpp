#include "scriptedserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough for a client started as a process on a loaded machine.
constexpr int kAcceptMs = 10000;

class Deadline
{
public:
    explicit Deadline(int timeoutMs)
        : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }

    int remainingMs() const
    {
        // Rounded up, so that a poll does not end before the deadline: with 0.4 ms left, rounding
        // down would poll for 0 ms, and waitForEnd would take the early return for a closed
        // connection.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    }
    bool expired() const { return std::chrono::steady_clock::now() >= end; }

private:
    std::chrono::steady_clock::time_point end;
};

// True also when the peer has closed or the connection failed, which the following recv tells
// apart. A time-out and an error of poll both give false.
bool pollFor(int fd, int timeoutMs)
{
    pollfd entry { fd, POLLIN, 0 };
    return ::poll(&entry, 1, timeoutMs) > 0;
}

// A socket bound to the loopback address and the port (0 for any free one), or -1.
int boundSocket(const char* address, uint16_t port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    // Two views of the same storage. Whichever family parses the address is filled in, and
    // storage.ss_family then selects the socket's family.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

uint16_t portOf(int fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return 0;
    }
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

} // namespace

ScriptedPeer::~ScriptedPeer()
{
    close();
}

// Appends one chunk to the buffer. On false, *error holds errno after a failed recv and 0 after a
// time-out or an orderly close, so waitForEnd needs the clock to tell those two apart.
bool ScriptedPeer::receive(int timeoutMs, int* error)
{
    *error = 0;
    if (fd < 0 || !pollFor(fd, timeoutMs)) {
        return false;
    }
    char chunk[65536];
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received <= 0) {
        *error = received == 0 ? 0 : errno;
        return false;
    }
    buffer.append(chunk, received);
    return true;
}

bool ScriptedPeer::readLine(QByteArray* line, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    int error = 0;
    // A line already buffered is returned without touching the socket; otherwise chunks are added
    // until one is complete, all within the one deadline.
    while (!buffer.takeLine(line)) {
        if (!receive(deadline.remainingMs(), &error)) {
            return false;
        }
    }
    return true;
}

QByteArray ScriptedPeer::readJson(int timeoutMs)
{
    QByteArray line;
    if (!readLine(&line, timeoutMs)) {
        return QByteArray();
    }
    QByteArray payload;
    QByteArray json;
    if (HvWire::decodeMessageLine(line, &payload, &json) != HvWire::Payload::Tagged) {
        return QByteArray();
    }
    // `json` is a view into `payload`, which ends here.
    return QByteArray(json.constData(), json.size());
}

HvMsg ScriptedPeer::readMsg(int timeoutMs)
{
    // Shared by all lines read here, so skipped ALI messages do not extend the wait.
    const Deadline deadline(timeoutMs);
    QByteArray line;
    while (readLine(&line, deadline.remainingMs())) {
        QByteArray payload;
        QByteArray json;
        if (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json) != HvWire::Payload::Tagged) {
            return HvMsg();
        }
        HvMsg msg;
        msg.fromJson(json);
        if (msg.type() != ALI) {
            return msg;
        }
    }
    return HvMsg();
}

QList<HvMsg> ScriptedPeer::readUntilClosed(int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    QList<HvMsg> messages;
    QByteArray line;
    // Ends at a close, an error or the deadline alike. Unlike readMsg, the loop passes over lines
    // that cannot be decoded.
    while (readLine(&line, deadline.remainingMs())) {
        QByteArray payload;
        QByteArray json;
        HvMsg msg;
        if (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json) == HvWire::Payload::Tagged) {
            msg.fromJson(json);
        }
        if (!msg.isEmpty() && msg.type() != ALI) {
            messages.append(msg);
        }
    }
    return messages;
}

void ScriptedPeer::write(const QByteArray& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default kill the test process. The ASSERT leaves only this function, so the script goes
    // on after a failure.
    ASSERT_EQ(::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size()) << std::strerror(errno);
}

void ScriptedPeer::writeMsg(const HvMsg& msg)
{
    writeLine(HvWire::encodeMessageLine(msg.toJson()));
}

// Serves three steps in fixed order: echo the opening line, echo the protocol revision, answer an
// SRQ with a response carrying the version. The first mismatch or time-out returns false and
// leaves the connection open.
bool ScriptedPeer::answerHandshake(int32_t version)
{
    QByteArray line;
    if (!readLine(&line) || HvWire::trimmed(line) != "qiv_YQ") {
        return false;
    }
    writeLine("qiv_YQ");
    QByteArray payload;
    QByteArray revision;
    if (!readLine(&line)
        || HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &revision) != HvWire::Payload::Tagged
        || revision != HvWire::kProtocolRevision) {
        return false;
    }
    writeLine(HvWire::trimmed(line));
    const HvMsg srq = readMsg();
    if (srq.type() != SRQ) {
        return false;
    }
    HvMsg srs;
    srs.makeServiceResponse(srq, 0, QByteArray());
    srs.setParamI32("version", version);
    writeMsg(srs);
    return true;
}

ScriptedPeer::End ScriptedPeer::waitForEnd(int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    int error = 0;
    while (!deadline.expired()) {
        if (!receive(deadline.remainingMs(), &error)) {
            if (error == ECONNRESET) {
                return End::Reset;
            }
            // With a time-out of 500 ms, a close after 200 ms gives Fin, and silence until 500 ms
            // gives StillOpen.
            return deadline.expired() ? End::StillOpen : End::Fin;
        }
    }
    return End::StillOpen;
}

bool ScriptedPeer::flood(const QByteArray& bytes, int durationMs)
{
    const Deadline deadline(durationMs);
    qsizetype offset = 0;
    char sink[65536];
    while (!deadline.expired()) {
        pollfd entry { fd, POLLIN | POLLOUT, 0 };
        if (::poll(&entry, 1, deadline.remainingMs()) <= 0) {
            continue;
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t received = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        if (entry.revents & POLLOUT) {
            const ssize_t sent =
                ::send(fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                return true;
            }
            offset = sent > 0 ? (offset + sent) % bytes.size() : offset;
        }
    }
    return false;
}

void ScriptedPeer::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

QByteArray ScriptedPeer::peerAddress() const
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return QByteArray();
    }
    const void* peer = storage.ss_family == AF_INET
        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
    return ::inet_ntop(storage.ss_family, peer, text, sizeof text) ? QByteArray(text) : QByteArray();
}

ScriptedServer::ScriptedServer(Script script, const char* address)
    : listenAddress(address)
{
    listenFd = boundSocket(address, 0);
    if (listenFd >= 0 && ::listen(listenFd, 4) != 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    if (listenFd >= 0) {
        listenPort = portOf(listenFd);
        // Started last, with the socket already listening, so a client may connect as soon as the
        // constructor returns. The script is captured by copy because the parameter ends with the
        // constructor.
        scriptThread = std::thread([this, script] { run(script); });
    }
}

ScriptedServer::~ScriptedServer()
{
    // Waits for the script to end, or up to kAcceptMs for a client that does not connect.
    finish();
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

QString ScriptedServer::endpoint() const
{
    const QString host = QString::fromLatin1(listenAddress);
    // An IPv6 address gets brackets to keep its colons apart from the port's, as in "[::1]:5000".
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(listenPort);
}

void ScriptedServer::finish()
{
    if (scriptThread.joinable()) {
        scriptThread.join();
    }
}

void ScriptedServer::run(const Script& script)
{
    if (!pollFor(listenFd, kAcceptMs)) {
        ADD_FAILURE() << "the client did not connect";
        return;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The peer closes the connection when it goes out of scope after the script.
    ScriptedPeer peer(fd);
    script(peer);
}

bool canBind(const char* address)
{
    const int fd = boundSocket(address, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Binding to port 0 lets the system pick the port. A result of 0 means that no socket could be
// bound or its port not read.
uint16_t unusedPort(const char* address)
{
    const int fd = boundSocket(address, 0);
    if (fd < 0) {
        return 0;
    }
    const uint16_t port = portOf(fd);
    ::close(fd);
    return port;
}
