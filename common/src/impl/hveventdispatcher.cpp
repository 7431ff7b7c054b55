#include "hveventdispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include "hvspin.h"

namespace {

// While watching for the next post, the sockets are looked at this often.
constexpr std::chrono::microseconds kWatchPollInterval { 10 };
// Watches in a row that saw no post before the thread stops watching.
constexpr int kMaxMissedWatches = 1;

short pollEvents(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return POLLIN;
    case QSocketNotifier::Write:
        return POLLOUT;
    case QSocketNotifier::Exception:
        return POLLPRI;
    }
    return 0;
}

// A hang-up or an error is reported whatever was asked for, so every kind of notifier hears of
// it: otherwise poll() would keep returning it to nobody.
bool isReady(QSocketNotifier::Type type, short revents)
{
    return (revents & (pollEvents(type) | POLLHUP | POLLERR)) != 0;
}

timespec toTimespec(std::chrono::nanoseconds wait)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return timespec { static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count()) };
}

} // namespace

HvEventDispatcher::HvEventDispatcher(
    std::chrono::microseconds watch, DirectHandler handler, void* context, QObject* parent)
    : QAbstractEventDispatcher(parent)
    , watchAfterPost(watch)
    , wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , directHandler(handler)
    , directContext(context)
{
    if (wakeFd < 0) {
        throw std::runtime_error("HvEventDispatcher: eventfd failed");
    }
}

HvEventDispatcher::~HvEventDispatcher()
{
    close(wakeFd);
}

bool HvEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    emit awake();

    const bool hadPost = postPending.exchange(false, std::memory_order_acq_rel);
    if (directPending.exchange(false, std::memory_order_acq_rel) && (directHandler != nullptr)) {
        directHandler(directContext);
    }
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    bool mayWait = ((flags & QEventLoop::WaitForMoreEvents) != 0u) && !postPending.load(std::memory_order_acquire)
        && !interrupted.load(std::memory_order_acquire);
    int handled = 0;
    bool mustPoll = true;
    if (mayWait && hadPost && watchAfterPost.count() > 0) {
        const AfterPost next = serveAfterPost(includeNotifiers, includeTimers, &handled);
        mayWait = next.mayWait;
        mustPoll = next.mustPoll;
    }
    // Only a real wait counts: work that waits for the thread to fall idle (such as writing out
    // what a burst of calls produced) is not done between two calls of one burst.
    if (mayWait) {
        emit aboutToBlock();
    }
    const auto waitLimit = std::exchange(nextWaitLimit, std::chrono::nanoseconds::max());
    // An interrupt stays pending until a pass sees it, even one made before the pass began.
    if (interrupted.exchange(false, std::memory_order_acq_rel)) {
        return false;
    }

    // A caller that has posted again is served first; the sockets wait for the next look, due
    // in at most kWatchPollInterval.
    if (mustPoll && !mayWait && includeNotifiers && socketsLookedAtLately()) {
        mustPoll = false;
    }
    if (mustPoll) {
        handled += pollOnce(mayWait ? -1 : 0, includeNotifiers, includeTimers, waitLimit);
    }
    if (includeTimers) {
        handled += activateTimers();
    }
    return handled > 0;
}

HvEventDispatcher::AfterPost HvEventDispatcher::serveAfterPost(bool includeNotifiers, bool includeTimers, int* handled)
{
    // Socket work that is ready fills the gap before the caller's next call. The poll that
    // woke the thread for the call, or the last of a quick caller's calls, has just shown it.
    if (!includeNotifiers || !socketsLookedAtLately()) {
        *handled = pollOnce(0, includeNotifiers, includeTimers);
        if (*handled > 0) {
            return AfterPost { false, false };
        }
    }
    // A caller that keeps coming back later than the watch lasts (one that sleeps between
    // calls) would only make the thread spin for nothing.
    if (missedWatches >= kMaxMissedWatches) {
        return AfterPost { true, true };
    }
    const Watch watch = watchForPost(includeNotifiers);
    if (watch == Watch::SocketReady) {
        // The watch's poll has filled in the poll set: asking the system again would tell nothing new.
        *handled = activatePolled(includeNotifiers);
        return AfterPost { false, false };
    }
    if (watch == Watch::Expired) {
        ++missedWatches;
    } else if (watch == Watch::PostArrived) {
        missedWatches = 0;
    }
    // The sockets were looked at just before the watch, and during it.
    return AfterPost { watch == Watch::Expired, watch == Watch::Expired };
}

bool HvEventDispatcher::hasPendingEvents()
{
    return postPending.load(std::memory_order_acquire);
}

HvEventDispatcher::Watch HvEventDispatcher::watchForPost(bool includeNotifiers)
{
    const auto start = Clock::now();
    const auto posted = [this] {
        return postPending.load(std::memory_order_acquire) || interrupted.load(std::memory_order_acquire);
    };
    for (;;) {
        // The sockets are looked at every kWatchPollInterval, counted from the last look.
        const auto sinceLook = Clock::now() - socketsLookedAt;
        const auto untilLook = std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(std::chrono::nanoseconds::zero(), kWatchPollInterval - sinceLook));
        if (hvSpinFor(untilLook, posted)) {
            return Watch::PostArrived;
        }
        if (Clock::now() - start >= watchAfterPost) {
            return Watch::Expired;
        }
        if (includeNotifiers && anyNotifierReady()) {
            return Watch::SocketReady;
        }
    }
}

bool HvEventDispatcher::anyNotifierReady()
{
    const bool ready = ::poll(pollSet.data(), pollCount(true), 0) > 0;
    socketsLookedAt = Clock::now();
    return ready;
}

bool HvEventDispatcher::socketsLookedAtLately() const
{
    return Clock::now() - socketsLookedAt < kWatchPollInterval;
}

nfds_t HvEventDispatcher::pollCount(bool includeNotifiers)
{
    rebuildPollSetIfChanged();
    return includeNotifiers ? pollSet.size() : 1;
}

void HvEventDispatcher::rebuildPollSetIfChanged()
{
    if (pollSetGeneration == notifierGeneration) {
        return;
    }
    pollSet.clear();
    polled.clear();
    pollSet.push_back(pollfd { wakeFd, POLLIN, 0 });
    for (QSocketNotifier* notifier : notifiers) {
        pollSet.push_back(pollfd { static_cast<int>(notifier->socket()), pollEvents(notifier->type()), 0 });
        polled.push_back(notifier);
    }
    pollSetGeneration = notifierGeneration;
}

std::chrono::nanoseconds HvEventDispatcher::timeUntilNextTimer() const
{
    auto next = Clock::time_point::max();
    for (const Timer& timer : timers) {
        if (!timer.firing) {
            next = std::min(next, timer.due);
        }
    }
    if (next == Clock::time_point::max()) {
        return std::chrono::nanoseconds::max();
    }
    return std::max(std::chrono::nanoseconds::zero(), next - Clock::now());
}

int HvEventDispatcher::pollOnce(
    int timeoutMs, bool includeNotifiers, bool includeTimers, std::chrono::nanoseconds waitLimit)
{
    const nfds_t count = pollCount(includeNotifiers);
    timespec wait {};
    const timespec* waitPtr = &wait;
    if (timeoutMs < 0) {
        const auto untilTimer =
            std::min(waitLimit, includeTimers ? timeUntilNextTimer() : std::chrono::nanoseconds::max());
        if (untilTimer == std::chrono::nanoseconds::max()) {
            waitPtr = nullptr;
        } else {
            wait = toTimespec(untilTimer);
        }
        // Pairs with wakeUp(): either this thread sees the post, or the poster sees it blocked.
        blocked.store(true, std::memory_order_seq_cst);
        if (postPending.load(std::memory_order_seq_cst) || interrupted.load(std::memory_order_seq_cst)) {
            wait = timespec {};
            waitPtr = &wait;
        }
    }
    const auto blockedAt = Clock::now();
    const int ready = ::ppoll(pollSet.data(), count, waitPtr, nullptr);
    blocked.store(false, std::memory_order_relaxed);
    if (includeNotifiers) {
        socketsLookedAt = Clock::now();
    }
    // A post within the watch's time means that watching would pay off again.
    if (timeoutMs < 0 && missedWatches >= kMaxMissedWatches && postPending.load(std::memory_order_acquire)
        && Clock::now() - blockedAt < watchAfterPost) {
        missedWatches = 0;
    }
    if (ready <= 0) {
        return 0;
    }
    return activatePolled(includeNotifiers);
}

int HvEventDispatcher::activatePolled(bool includeNotifiers)
{
    if (pollSet.front().revents & POLLIN) {
        drainWakeUps();
    }
    return activateNotifiers(includeNotifiers);
}

int HvEventDispatcher::activateNotifiers(bool includeNotifiers)
{
    pending.clear();
    // The notifiers' entries were not polled, and hold what an earlier poll left there.
    if (!includeNotifiers) {
        return 0;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
        const short revents = pollSet[i + 1].revents;
        if (revents & POLLNVAL) {
            invalid.push_back(polled[i]);
        } else if (isReady(polled[i]->type(), revents)) {
            pending.push_back(polled[i]);
        }
    }
    // A descriptor closed behind its notifier's back would make every poll return at once.
    for (QSocketNotifier* notifier : invalid) {
        if (isRegistered(notifier)) {
            notifier->setEnabled(false);
        }
    }
    invalid.clear();
    int activated = 0;
    while (!pending.empty()) {
        QSocketNotifier* notifier = pending.front();
        pending.erase(pending.begin());
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

int HvEventDispatcher::activateTimers()
{
    const auto now = Clock::now();
    // Local: a timeout that runs a nested event loop comes back here.
    std::vector<int> due;
    for (const Timer& timer : timers) {
        if (!timer.firing && timer.due <= now) {
            due.push_back(timer.id);
        }
    }
    int activated = 0;
    for (int id : due) {
        // An earlier timeout of this pass may have stopped or restarted this timer.
        Timer* timer = findTimer(id);
        if ((timer == nullptr) || timer->firing || timer->due > now) {
            continue;
        }
        const auto interval = std::chrono::milliseconds(timer->interval);
        timer->due += interval;
        if (timer->due <= now) {
            timer->due = now + interval;
        }
        timer->firing = true;
        QObject* object = timer->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        // The timer may have been unregistered, and the list changed, while its event ran.
        if (Timer* after = findTimer(id)) {
            after->firing = false;
        }
        ++activated;
    }
    return activated;
}

void HvEventDispatcher::drainWakeUps()
{
    // One read takes the whole count and resets it.
    eventfd_t count = 0;
    eventfd_read(wakeFd, &count);
}

bool HvEventDispatcher::isRegistered(const QSocketNotifier* notifier) const
{
    return std::find(notifiers.begin(), notifiers.end(), notifier) != notifiers.end();
}

HvEventDispatcher::Timer* HvEventDispatcher::findTimer(int timerId)
{
    auto it = std::find_if(timers.begin(), timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
    return it == timers.end() ? nullptr : &*it;
}

void HvEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    if ((notifier != nullptr) && !isRegistered(notifier)) {
        notifiers.push_back(notifier);
        notifiersChanged();
    }
}

void HvEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const auto kept = std::remove(notifiers.begin(), notifiers.end(), notifier);
    if (kept != notifiers.end()) {
        notifiers.erase(kept, notifiers.end());
        notifiersChanged();
    }
    pending.erase(std::remove(pending.begin(), pending.end(), notifier), pending.end());
}

void HvEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object)
{
    if (timerId < 1 || interval < 0 || (object == nullptr)) {
        return;
    }
    timers.push_back(
        Timer { timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval), false });
}

bool HvEventDispatcher::unregisterTimer(int timerId)
{
    auto it = std::find_if(timers.begin(), timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
    if (it == timers.end()) {
        return false;
    }
    timers.erase(it);
    return true;
}

bool HvEventDispatcher::unregisterTimers(QObject* object)
{
    const auto before = timers.size();
    timers.erase(std::remove_if(timers.begin(), timers.end(), [object](const Timer& t) { return t.object == object; }),
        timers.end());
    return timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> HvEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const Timer& timer : timers) {
        if (timer.object == object) {
            list.append(TimerInfo(timer.id, timer.interval, timer.type));
        }
    }
    return list;
}

int HvEventDispatcher::remainingTime(int timerId)
{
    const Timer* timer = findTimer(timerId);
    if (timer == nullptr) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer->due - Clock::now());
    return std::max(0, static_cast<int>(left.count()));
}

void HvEventDispatcher::wakeUp()
{
    postPending.store(true, std::memory_order_seq_cst);
    // Only a thread blocked in poll() needs the descriptor; one write per sleep is enough.
    if (blocked.exchange(false, std::memory_order_seq_cst)) {
        eventfd_write(wakeFd, 1);
    }
}

void HvEventDispatcher::postDirect()
{
    directPending.store(true, std::memory_order_seq_cst);
    wakeUp();
}

void HvEventDispatcher::interrupt()
{
    interrupted.store(true, std::memory_order_seq_cst);
    wakeUp();
}

void HvEventDispatcher::flush()
{
}
