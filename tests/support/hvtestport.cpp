#include "hvtestport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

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

int boundSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    const sockaddr_in address = loopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

} // namespace

uint16_t freeLoopbackPort()
{
    const int fd = boundSocket(0);
    sockaddr_in address;
    socklen_t length = sizeof address;
    const int status = getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Closed before the status is checked, so the throw below leaks no descriptor.
    close(fd);
    if (status != 0)
        throw std::runtime_error("cannot read the port the system chose");
    return ntohs(address.sin_port);
}

bool loopbackAccepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    const sockaddr_in address = loopbackAddress(port);
    // The system completes the connection once the port listens, even if the server has not called
    // accept yet.
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

LoopbackPortHolder::LoopbackPortHolder(uint16_t port)
    : m_socket(boundSocket(port))
{
    if (listen(m_socket, 1) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here.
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
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

} // namespace hvtest
