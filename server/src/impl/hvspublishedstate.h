#ifndef HVSPUBLISHEDSTATE_H
#define HVSPUBLISHEDSTATE_H

#include <atomic>
#include <cstdint>

// What a host may read without a hop to the worker: the connection state and agreed version,
// the listening port and the delivery flag. The worker writes each one where it changes, before
// the call or event that changed it ends, so that a host reads what the worker would have
// answered at that moment. Each value is one atomic word, so no read sees half of a change.
class HvPublishedState
{
public:
    // Worker side.
    void publishServer(bool present);
    void publishConnection(bool connected, int32_t agreedVersion);
    void publishListenPort(int32_t port);
    void publishUndelivered(bool undelivered);

    // Host side; false when there is no server, the out-values then untouched.
    bool connection(bool* connected, int32_t* agreedVersion) const;
    bool listenPort(int32_t* port) const;
    bool undelivered(bool* undelivered) const;

private:
    static constexpr int64_t kNoServer = -1;

    // (connected << 32) | agreed version as unsigned 32 bits.
    std::atomic<int64_t> connectionWord { kNoServer };
    std::atomic<int64_t> portWord { kNoServer };
    std::atomic<int64_t> undeliveredWord { kNoServer };
};

#endif
