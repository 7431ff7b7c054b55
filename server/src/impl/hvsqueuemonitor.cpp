#include "hvsqueuemonitor.h"

#include <QDeadlineTimer>

void HvQueueMonitor::setServerPresent(bool present)
{
    QMutexLocker locker(&lock);
    serverPresent = present;
    if (!present) {
        size = 0;
        ++releases;
        changed.wakeAll();
    }
}

void HvQueueMonitor::publish(int32_t queueSize)
{
    QMutexLocker locker(&lock);
    const bool becameNonEmpty = size == 0 && queueSize > 0;
    size = queueSize;
    if (becameNonEmpty && waiters > 0)
        changed.wakeAll();
}

void HvQueueMonitor::releaseWaiters()
{
    QMutexLocker locker(&lock);
    ++releases;
    changed.wakeAll();
}

void HvQueueMonitor::shutdown()
{
    QMutexLocker locker(&lock);
    closed = true;
    ++releases;
    changed.wakeAll();
    while (waiters > 0)
        waitersGone.wait(&lock);
}

int32_t HvQueueMonitor::wait(int32_t timeoutMs)
{
    QMutexLocker locker(&lock);
    if (closed || !serverPresent)
        return -1;
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    const quint64 releasesAtStart = releases;
    ++waiters;
    while (size == 0 && releases == releasesAtStart) {
        if (!changed.wait(&lock, deadline))
            break;
    }
    const int32_t result = closed || !serverPresent ? -1 : size;
    if (--waiters == 0)
        waitersGone.wakeAll();
    return result;
}
