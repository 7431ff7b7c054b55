/*
 * Shares the worker's state with host threads through three atomic words, without a lock. The
 * value -1 in a word stands for no server, so a single load tells both presence and value.
 * publishServer() overwrites all three words, so anything published before it is lost.
 */
#include "hvspublishedstate.h"

namespace {

constexpr int kConnectedShift = 32;

} // namespace

// Release stores pair with the host's acquire loads: what the worker did before publishing
// (a message queued, a notice) is visible to a host that read the new value.
void HvPublishedState::publishServer(bool present)
{
    const int64_t initial = present ? 0 : kNoServer;
    connectionWord.store(initial, std::memory_order_release);
    portWord.store(initial, std::memory_order_release);
    undeliveredWord.store(initial, std::memory_order_release);
}

void HvPublishedState::publishConnection(bool connected, int32_t agreedVersion)
{
    // Connected with version 3 gives 0x100000003. The cast to unsigned stops a negative version
    // from spreading its sign into the upper half: unconnected with version -1 gives 0xFFFFFFFF,
    // which stays distinct from kNoServer.
    const int64_t word =
        (int64_t { connected ? 1 : 0 } << kConnectedShift) | int64_t { static_cast<uint32_t>(agreedVersion) };
    connectionWord.store(word, std::memory_order_release);
}

void HvPublishedState::publishListenPort(int32_t port)
{
    // The port shares its word with kNoServer, so a port of -1 would read as no server.
    portWord.store(port, std::memory_order_release);
}

void HvPublishedState::publishUndelivered(bool undelivered)
{
    undeliveredWord.store(undelivered ? 1 : 0, std::memory_order_release);
}

bool HvPublishedState::connection(bool* connected, int32_t* agreedVersion) const
{
    const int64_t word = connectionWord.load(std::memory_order_acquire);
    if (word == kNoServer) {
        return false;
    }
    *connected = (word >> kConnectedShift) != 0;
    *agreedVersion = static_cast<int32_t>(static_cast<uint32_t>(word));
    return true;
}

bool HvPublishedState::listenPort(int32_t* port) const
{
    const int64_t word = portWord.load(std::memory_order_acquire);
    if (word == kNoServer) {
        return false;
    }
    *port = static_cast<int32_t>(word);
    return true;
}

bool HvPublishedState::undelivered(bool* undelivered) const
{
    const int64_t word = undeliveredWord.load(std::memory_order_acquire);
    if (word == kNoServer) {
        return false;
    }
    *undelivered = word != 0;
    return true;
}
