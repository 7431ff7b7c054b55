#ifndef HVTESTPORT_H
#define HVTESTPORT_H

#include <cstdint>

namespace hvtest {

// A TCP port that nothing else was bound to, on any local address. It stays reserved for a while,
// without listening, so that other processes cannot take it before a server listens on it.
uint16_t freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port; the connection is closed again.
bool loopbackAccepts(uint16_t port);

// Keeps a port taken by listening on 127.0.0.1 until released or destroyed.
class LoopbackPortHolder
{
public:
    explicit LoopbackPortHolder(uint16_t port);
    ~LoopbackPortHolder();
    LoopbackPortHolder(const LoopbackPortHolder&) = delete;
    LoopbackPortHolder& operator=(const LoopbackPortHolder&) = delete;

    void release();

private:
    int socketFd = -1;
};

} // namespace hvtest

#endif
