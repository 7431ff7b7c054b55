#include "hvtestport.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace hvtest {

namespace {

sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Address reuse lets the socket share its port with a reservation below that does not listen.
int boundSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = loopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

// A port handed out stays bound, without listening, until kReserved later ones have been handed
// out. It is bound on the wildcard address of both IPv6 and IPv4, so that meanwhile the system
// gives it to no other socket: not to another test's bind to port 0 on any local address, nor as
// the local port of a client connecting elsewhere. Closing it at once let parallel tests take the
// port before the server under test listened on it.
constexpr std::size_t kReserved = 16;

int reservationSocket()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create an IPv6 socket");
    const int reuse = 1;
    const int v6only = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 address;
    std::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    return fd;
}

void keepReserved(int fd)
{
    static std::mutex lock;
    static std::array<int, kReserved> reserved = [] {
        std::array<int, kReserved> none;
        none.fill(-1);
        return none;
    }();
    static std::size_t next = 0;
    const std::lock_guard<std::mutex> guard(lock);
    if (reserved[next] >= 0)
        close(reserved[next]);
    reserved[next] = fd;
    next = (next + 1) % kReserved;
}

} // namespace

uint16_t freeLoopbackPort()
{
    const int fd = reservationSocket();
    sockaddr_in6 address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot read the port the system chose");
    }
    keepReserved(fd);
    return ntohs(address.sin6_port);
}

bool loopbackAccepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    const sockaddr_in address = loopbackAddress(port);
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

LoopbackPortHolder::LoopbackPortHolder(uint16_t port)
    : socketFd(boundSocket(port))
{
    if (listen(socketFd, 1) != 0) {
        release();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
}

LoopbackPortHolder::~LoopbackPortHolder()
{
    release();
}

void LoopbackPortHolder::release()
{
    if (socketFd >= 0)
        close(socketFd);
    socketFd = -1;
}

} // namespace hvtest
