#include "scriptedserver.h"

#include "hvdeadline.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool pollFor(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

int listenOn(const char* address, uint16_t* port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

} // namespace

FakePeer::~FakePeer()
{
    close();
}

bool FakePeer::receive(int timeoutMs, int* error)
{
    *error = 0;
    if (m_fd < 0 || !pollFor(m_fd, timeoutMs)) {
        return false;
    }
    char chunk[65536];
    const ssize_t received = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (received <= 0) {
        *error = received == 0 ? 0 : errno;
        return false;
    }
    m_buffer.append(chunk, received);
    return true;
}

bool FakePeer::readLine(QByteArray* line, int timeoutMs)
{
    const HvDeadline deadline(timeoutMs);
    int error = 0;
    while (!m_buffer.takeLine(line)) {
        if (!receive(deadline.remainingMs(), &error)) {
            return false;
        }
    }
    return true;
}

QByteArray FakePeer::readJson(int timeoutMs)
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

void FakePeer::write(const QByteArray& bytes)
{
    ASSERT_EQ(::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
}

void FakePeer::writeMsg(const HvMsg& msg)
{
    write(HvWire::encodeMessageLine(msg.toJson()) + '\n');
}

FakePeer::End FakePeer::waitForEnd(int timeoutMs)
{
    const HvDeadline deadline(timeoutMs);
    int error = 0;
    while (!deadline.expired()) {
        if (!receive(deadline.remainingMs(), &error)) {
            if (error == ECONNRESET) {
                return End::Reset;
            }
            return deadline.expired() ? End::StillOpen : End::Fin;
        }
    }
    return End::StillOpen;
}

void FakePeer::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

QByteArray FakePeer::peerAddress() const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return QByteArray();
    }
    const void* address = storage.ss_family == AF_INET
        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
    return ::inet_ntop(storage.ss_family, address, text, sizeof text) ? QByteArray(text) : QByteArray();
}

FakeServer::FakeServer(Script script, const char* address)
    : m_listenFd(listenOn(address, &m_port))
{
    if (m_listenFd >= 0) {
        m_thread = std::thread([this, script] { run(script); });
    }
}

FakeServer::~FakeServer()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
}

void FakeServer::run(const Script& script)
{
    if (!pollFor(m_listenFd, 5000)) {
        ADD_FAILURE() << "the client did not connect";
        return;
    }
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    FakePeer peer(fd);
    script(peer);
}

uint16_t unusedLoopbackPort()
{
    uint16_t port = 0;
    const int fd = listenOn("127.0.0.1", &port);
    ::close(fd);
    return port;
}
