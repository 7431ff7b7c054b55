#ifndef HVSQUEUEMONITOR_H
#define HVSQUEUEMONITOR_H

#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

// Lets host threads wait for incoming messages without holding the bridge's call lock: the
// worker publishes the queue's size here, and a waiting host sleeps on this object alone.
class HvQueueMonitor
{
public:
    // Worker side.
    void setServerPresent(bool present);
    void publish(int32_t queueSize);
    // Ends the waits in progress (the host stopped the server or cleans up).
    void releaseWaiters();
    // Releases every waiter for good: wait() returns -1 from now on.
    void close();
    // Closes, and returns once no waiter is left inside wait().
    void shutdown();

    // Host side, without waiting: false without a server, else the queue's size in `count`.
    bool count(int32_t* count) const;
    // Host side: the queue's size as soon as it is not 0; 0 when the time-out passes or the
    // wait was released; -1 without a server or once closed. A negative time-out waits without
    // limit.
    int32_t wait(int32_t timeoutMs);

private:
    bool spinUntilChanged(int32_t timeoutMs, quint64 releasesAtStart) const;

    QMutex lock;
    QWaitCondition changed;
    QWaitCondition waitersGone;
    // Written under `lock`; atomic so that a waiter can watch them for a moment without it.
    std::atomic<int32_t> size { 0 };
    // The size, or -1 without a server: one word, so that a reader never pairs a size with
    // another moment's presence.
    std::atomic<int32_t> presentSize { -1 };
    int waiters = 0;
    std::atomic<quint64> releases { 0 };
    bool serverPresent = false;
    bool closed = false;
};

#endif
