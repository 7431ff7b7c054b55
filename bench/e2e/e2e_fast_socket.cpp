#include "e2e_fast_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room kept free for one read, so that a read pass takes in everything a pipelined window brings.
constexpr std::size_t kReadRoom = std::size_t { 256 } * 1024;
constexpr int kWaitMs = 100;

} // namespace

E2eFastSocket::~E2eFastSocket()
{
    if (fd >= 0)
        close(fd);
}

bool E2eFastSocket::connectTo(const std::string& host, uint16_t port)
{
    sockaddr_storage address {};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        error = "not a numeric address: " + host;
        return false;
    }
    fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0)
        return failed("connect");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval wait { 0, suseconds_t { kWaitMs } * 1000 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
}

bool E2eFastSocket::writeSome(const std::string& out, std::size_t* written)
{
    while (*written < out.size()) {
        const ssize_t sent = send(fd, out.data() + *written, out.size() - *written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            *written += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? true : failed("send");
    }
    return true;
}

E2eFastSocket::Status E2eFastSocket::readSome(bool wantWrite)
{
    // With nothing to write, a blocking read is the one system call of the wait; otherwise poll
    // for either direction.
    int flags = 0;
    if (wantWrite) {
        pollfd watched { fd, short(POLLIN | POLLOUT), 0 };
        const int ready = poll(&watched, 1, kWaitMs);
        if (ready < 0)
            return errno == EINTR ? Status::Ok : (failed("poll"), Status::Failed);
        if (ready == 0)
            return Status::TimedOut;
        if (!(watched.revents & (POLLIN | POLLHUP | POLLERR)))
            return Status::Ok;
        flags = MSG_DONTWAIT;
    }
    makeRoom();
    const ssize_t got = recv(fd, buffer.data() + end, buffer.size() - end, flags);
    if (got > 0) {
        end += std::size_t(got);
        return Status::Ok;
    }
    if (got == 0)
        return Status::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return wantWrite ? Status::Ok : Status::TimedOut;
    if (errno == EINTR)
        return Status::Ok;
    failed("recv");
    return Status::Failed;
}

bool E2eFastSocket::nextLine(std::string_view* line)
{
    // Before the first read the buffer may have no storage at all, which memchr must not see.
    if (scanned == end)
        return false;
    const void* feed = std::memchr(buffer.data() + scanned, '\n', end - scanned);
    if (feed == nullptr) {
        scanned = end;
        return false;
    }
    const auto at = std::size_t(static_cast<const char*>(feed) - buffer.data());
    std::size_t length = at - begin;
    if (length > 0 && buffer[at - 1] == '\r')
        --length;
    *line = std::string_view(buffer.data() + begin, length);
    begin = scanned = at + 1;
    return true;
}

void E2eFastSocket::makeRoom()
{
    if (begin == end) {
        begin = scanned = end = 0;
    } else if (buffer.size() - end < kReadRoom && begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        scanned -= begin;
        end -= begin;
        begin = 0;
    }
    if (buffer.size() - end < kReadRoom)
        buffer.resize(end + kReadRoom);
}

bool E2eFastSocket::failed(const char* what)
{
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}
