/*
 * Passes the queue's size from the worker to host threads, which may poll it or block until it is
 * above 0. A waiter first spins briefly without the lock, then sleeps on a condition. Ending a
 * wait advances a release counter, which the waiter compares with the value it saw on entry.
 */
#include "hvsqueuemonitor.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>

#include "hvspin.h"

namespace {

// A message usually follows within microseconds of the host's answer (the client's next
// request): watching for it this long spares the host a sleep and a wake-up.
constexpr std::chrono::microseconds kWaitSpin { 50 };

} // namespace

void HvQueueMonitor::setServerPresent(bool present)
{
    QMutexLocker locker(&lock);
    serverPresent = present;
    if (!present) {
        size = 0;
        ++releases;
        changed.wakeAll();
    }
    presentSize.store(present ? size.load() : -1, std::memory_order_release);
}

bool HvQueueMonitor::count(int32_t* count) const
{
    const int32_t published = presentSize.load(std::memory_order_acquire);
    if (published < 0) {
        return false;
    }
    *count = published;
    return true;
}

void HvQueueMonitor::publish(int32_t queueSize)
{
    QMutexLocker locker(&lock);
    // Waiters sleep only while the size is 0, so going from 1 to 2 has nobody to wake.
    const bool becameNonEmpty = size == 0 && queueSize > 0;
    size = queueSize;
    if (serverPresent) {
        presentSize.store(queueSize, std::memory_order_release);
    }
    if (becameNonEmpty && waiters > 0) {
        changed.wakeAll();
    }
}

void HvQueueMonitor::releaseWaiters()
{
    QMutexLocker locker(&lock);
    ++releases;
    changed.wakeAll();
}

void HvQueueMonitor::close()
{
    QMutexLocker locker(&lock);
    closed = true;
    ++releases;
    changed.wakeAll();
}

void HvQueueMonitor::shutdown()
{
    close();
    // Taken only after close() has let go of it, because this mutex is not recursive.
    QMutexLocker locker(&lock);
    while (waiters > 0) {
        waitersGone.wait(&lock);
    }
}

bool HvQueueMonitor::spinUntilChanged(int32_t timeoutMs, quint64 releasesAtStart) const
{
    const auto spin = timeoutMs < 0
        ? kWaitSpin
        : std::min<std::chrono::microseconds>(kWaitSpin, std::chrono::milliseconds(timeoutMs));
    return hvSpinFor(spin, [this, releasesAtStart] {
        return size.load(std::memory_order_acquire) > 0 || releases.load(std::memory_order_acquire) != releasesAtStart;
    });
}

int32_t HvQueueMonitor::wait(int32_t timeoutMs)
{
    // Fixed before the spin, so spinning and repeated sleeps share one time-out.
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    QMutexLocker locker(&lock);
    if (closed || !serverPresent) {
        return -1;
    }
    const quint64 releasesAtStart = releases;
    // Counted before it spins, so that shutdown() waits for a spinning waiter too.
    ++waiters;
    if (size == 0 && timeoutMs != 0) {
        // publish() and the releasing calls need the lock, so holding it here would keep the
        // change from arriving.
        locker.unlock();
        spinUntilChanged(timeoutMs, releasesAtStart);
        locker.relock();
    }
    // Checked again under the lock, which makes the spin's result unnecessary: a release during
    // the spin has already changed the counter, and a spurious wake-up just sleeps again.
    while (size == 0 && releases == releasesAtStart) {
        if (!changed.wait(&lock, deadline)) {
            break;
        }
    }
    const int32_t result = closed || !serverPresent ? -1 : size.load();
    if (--waiters == 0) {
        waitersGone.wakeAll();
    }
    return result;
}
