#ifndef HVEVENTDISPATCHER_H
#define HVEVENTDISPATCHER_H

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <vector>

#include "hvspin.h"

// Event dispatcher for a thread that serves calls posted from other threads and a handful of
// sockets. Compared with the default (GLib) one it avoids system calls on the paths a
// cross-thread call takes: a post wakes the thread only while it is really blocked in poll(),
// notifier changes made by the thread itself do not wake it, and after serving a posted call it
// watches for the next one for a short while before it blocks, since callers tend to make
// several calls in a row.
class HvEventDispatcher final : public QAbstractEventDispatcher
{
public:
    // A handler that the thread runs at the start of a pass once postDirect() has asked for
    // it: a cross-thread call then needs no event object and no meta-call. It is fixed for the
    // dispatcher's life, so the thread reads it without a lock.
    using DirectHandler = void (*)(void* context);

    explicit HvEventDispatcher(std::chrono::microseconds watchAfterPost, DirectHandler directHandler = nullptr,
        void* directContext = nullptr, QObject* parent = nullptr);
    ~HvEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    // Any thread: makes the next pass run the direct handler, waking the thread if it is blocked.
    void postDirect();
    // The thread itself, from aboutToBlock: the wait that follows ends after `limit` at the
    // latest, so that work held back for a moment is looked at again without a timer.
    void limitNextWait(std::chrono::nanoseconds limit) { nextWaitLimit = std::min(nextWaitLimit, limit); }

private:
    using Clock = std::chrono::steady_clock;

    struct Timer
    {
        int id;
        int interval;
        Qt::TimerType type;
        QObject* object;
        Clock::time_point due;
        bool firing;
    };

    enum class Watch { PostArrived, SocketReady, Expired };
    struct AfterPost
    {
        bool mayWait;
        bool mustPoll;
    };
    AfterPost serveAfterPost(bool includeNotifiers, bool includeTimers, int* handled);
    Watch watchForPost(bool includeNotifiers);
    bool anyNotifierReady();
    // The descriptors to poll: the whole set with the notifiers, else the wake-up descriptor alone.
    nfds_t pollCount(bool includeNotifiers);
    void rebuildPollSetIfChanged();
    std::chrono::nanoseconds timeUntilNextTimer() const;
    // timeoutMs < 0: block until a post, a socket, the next timer or `waitLimit`.
    int pollOnce(int timeoutMs, bool includeNotifiers, bool includeTimers,
        std::chrono::nanoseconds waitLimit = std::chrono::nanoseconds::max());
    // A look at the sockets this recent shows all that can be ready: another finds nothing new
    // sooner than the watch would.
    bool socketsLookedAtLately() const;
    // Acts on what the last poll of the whole set found.
    int activatePolled(bool includeNotifiers);
    int activateNotifiers(bool includeNotifiers);
    int activateTimers();
    bool isRegistered(const QSocketNotifier* notifier) const;
    Timer* findTimer(int timerId);
    void drainWakeUps();
    void notifiersChanged() { ++notifierGeneration; }

    const std::chrono::microseconds watchAfterPost;
    int wakeFd = -1;
    const DirectHandler directHandler;
    void* const directContext;
    // What posting threads write goes on a line of its own, which the thread watches between
    // calls: its own bookkeeping below would otherwise lose its line at every post. A post arrived
    // since the thread last looked at its posted events:
    alignas(kHvCacheLine) std::atomic<bool> postPending { false };
    // The thread is (about to be) blocked in poll() and needs the wake-up descriptor.
    std::atomic<bool> blocked { false };
    std::atomic<bool> interrupted { false };
    std::atomic<bool> directPending { false };
    // Watches in a row that ended without a post.
    alignas(kHvCacheLine) int missedWatches = 0;
    // When the thread last polled its sockets.
    Clock::time_point socketsLookedAt;
    // Set by limitNextWait() for the one wait that follows.
    std::chrono::nanoseconds nextWaitLimit = std::chrono::nanoseconds::max();
    std::vector<QSocketNotifier*> notifiers;
    // Counts the changes of `notifiers` (Qt enables and disables a notifier by registering and
    // unregistering it), so that the poll set is rebuilt only after one.
    std::uint64_t notifierGeneration = 1;
    std::vector<Timer> timers;
    // The poll set: the wake-up descriptor first, then one entry per notifier in `polled`, as
    // they were at generation `pollSetGeneration` (0: never built).
    std::vector<pollfd> pollSet;
    std::vector<QSocketNotifier*> polled;
    std::uint64_t pollSetGeneration = 0;
    // Scratch space of one pass, kept to spare allocations: the notifiers still to activate.
    std::vector<QSocketNotifier*> pending;
    std::vector<QSocketNotifier*> invalid;
};

#endif
