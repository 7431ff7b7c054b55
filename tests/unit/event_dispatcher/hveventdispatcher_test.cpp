#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "hveventdispatcher.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The machine may be loaded: waits are generous, and only their bounds are checked.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

double processCpuMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A QThread running the dispatcher under test, as the worker sets it up.
// Declare it after whatever its calls touch: it stops the thread before those go away, so even a
// call that was late (after a failed bounded wait) runs while its data is alive.
class DispatcherThread
{
public:
    explicit DispatcherThread(std::chrono::microseconds watch, HvEventDispatcher::DirectHandler directHandler = nullptr,
        void* directContext = nullptr)
        : dispatcher(new HvEventDispatcher(watch, directHandler, directContext))
        , context(new QObject)
    {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { passes.fetch_add(1); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { blocks.fetch_add(1); });
        thread.setEventDispatcher(dispatcher);
        context->moveToThread(&thread);
        thread.start();
    }

    ~DispatcherThread()
    {
        if (!thread.isFinished())
            stop();
    }

    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    // Runs `f` on the thread and waits, bounded, for it to return.
    template <typename F> bool run(F f, std::chrono::milliseconds timeout = 5s)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        post([f = std::move(f), done]() mutable {
            f();
            done->set_value();
        });
        return future.wait_for(timeout) == std::future_status::ready;
    }

    template <typename F> void post(F f) { QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection); }

    // Passes the loop makes in `window` while nobody posts to it: an idle loop makes next to none.
    int idlePasses(std::chrono::milliseconds window)
    {
        const int before = passes.load();
        std::this_thread::sleep_for(window);
        return passes.load() - before;
    }

    // Whether the loop stays idle for 300 ms: few passes, and little processor time, so that a
    // loop spinning inside one pass shows too. Nothing else in the process runs meanwhile.
    ::testing::AssertionResult staysIdle()
    {
        const double cpuBefore = processCpuMs();
        const int idle = idlePasses(300ms);
        const double cpuMs = processCpuMs() - cpuBefore;
        if (idle < 50 && cpuMs < 100)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << "the loop spins: " << idle << " passes, " << cpuMs << " ms of CPU in 300 ms";
    }

    // quit() and a bounded wait; whether the thread ended within `timeoutMs`.
    bool stop(unsigned long timeoutMs = 5000)
    {
        context->deleteLater();
        thread.quit();
        if (thread.wait(timeoutMs))
            return true;
        ADD_FAILURE() << "the thread did not end within " << timeoutMs << " ms of quit()";
        // A post wakes a thread that missed the quit; without it the process would hang here.
        dispatcher->wakeUp();
        if (!thread.wait(5000)) {
            std::fprintf(stderr, "dispatcher thread stuck, giving up\n");
            std::abort();
        }
        return false;
    }

    QThread thread;
    HvEventDispatcher* const dispatcher;
    QObject* const context;
    std::atomic<int> passes { 0 };
    std::atomic<int> blocks { 0 };
};

// --- Sockets -------------------------------------------------------------------------------

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct SocketPair
{
    int local = -1;
    int peer = -1;
    SocketPair() = default;
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair()
    {
        closeFd(local);
        closeFd(peer);
    }
};

bool makeUnixPair(SocketPair& pair)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    pair.local = fds[0];
    pair.peer = fds[1];
    return true;
}

bool makePipe(SocketPair& pair)
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    pair.local = fds[1]; // the write end: the notifiers under test watch writing
    pair.peer = fds[0];
    return true;
}

// A connected TCP pair on the loopback interface, for out-of-band data and resets.
bool makeTcpPair(SocketPair& pair)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        pair.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = pair.peer >= 0 && ::connect(pair.peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) {
        pair.local = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ok = pair.local >= 0 && ::fcntl(pair.peer, F_SETFL, O_NONBLOCK) == 0;
    }
    ::close(listener);
    return ok;
}

// Drains `fd`; bounded, a socket buffer holds a few MiB at most.
void drain(int fd)
{
    char buffer[65536];
    for (int i = 0; i < 4096 && ::read(fd, buffer, sizeof(buffer)) > 0; ++i) {
    }
}

// Writes to `fd` until it would block.
void fill(int fd)
{
    static const std::vector<char> chunk(65536, 'f');
    for (int i = 0; i < 4096 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
    }
}

// A notifier that reports its activations (QEvent::SockAct) to a handler, no moc needed.
class ProbeNotifier : public QSocketNotifier
{
public:
    ProbeNotifier(int fd, Type type, std::function<void(ProbeNotifier*)> onActivated, QObject* parent = nullptr)
        : QSocketNotifier(fd, type, parent)
        , handler(std::move(onActivated))
    {
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::SockAct) {
            handler(this);
            return true;
        }
        return QSocketNotifier::event(e);
    }

private:
    std::function<void(ProbeNotifier*)> handler;
};

class TimerObject : public QObject
{
public:
    std::function<void(TimerObject*, int)> onTimer;

protected:
    void timerEvent(QTimerEvent* e) override
    {
        if (onTimer)
            onTimer(this, e->timerId());
    }
};

// --- Posted calls ----------------------------------------------------------------------------

// No watch, the server's short one, and a long one: each has its own path from a post to the call.
class PostedCallsTest : public ::testing::TestWithParam<int>
{
protected:
    std::chrono::microseconds watch() const { return std::chrono::microseconds(GetParam()); }
};

TEST_P(PostedCallsTest, CrossThreadCallsRunInOrderOnTheThread)
{
    constexpr int kCalls = 10000;
    std::vector<int> order;
    order.reserve(kCalls);
    std::atomic<int> offThread { 0 };
    DispatcherThread t(watch());
    const QThread* const worker = &t.thread;

    // One at a time: every call finds the thread having just served the previous one.
    int waited = 0;
    for (; waited < kCalls; ++waited) {
        auto result = std::make_shared<std::promise<int>>();
        auto future = result->get_future();
        t.post([result, waited, worker] { result->set_value(QThread::currentThread() == worker ? waited : -1); });
        if (future.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "call " << waited << " was not served within 5 s";
            break;
        }
        if (future.get() != waited) {
            ADD_FAILURE() << "call " << waited << " ran off the thread";
            break;
        }
    }
    EXPECT_EQ(kCalls, waited);

    // A burst nobody waits for: the thread serves them while more keep coming.
    for (int i = 0; i < kCalls; ++i) {
        t.post([&order, &offThread, worker, i] {
            if (QThread::currentThread() != worker)
                offThread.fetch_add(1);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(t.run([] {}, 10s)) << "the burst was not served within 10 s";
    ASSERT_EQ(static_cast<size_t>(kCalls), order.size());
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(i, order[i]) << "calls ran out of order";
    EXPECT_EQ(0, offThread.load());
}

TEST_P(PostedCallsTest, PostToAnIdleThreadIsServedPromptly)
{
    std::atomic<qint64> servedAt { 0 };
    DispatcherThread t(watch());
    ASSERT_TRUE(t.run([] {}));

    for (int round = 0; round < 3; ++round) {
        // Idle for 100 ms: after the pass that served the last call, the thread is blocked.
        EXPECT_LE(t.idlePasses(100ms), 3) << "round " << round << ": the thread does not block when idle";
        servedAt = 0;
        const qint64 postedAt = steadyNs();
        t.post([&servedAt] { servedAt = steadyNs(); });
        ASSERT_TRUE(waitUntil([&] { return servedAt.load() != 0; }, 5s)) << "round " << round << ": never served";
        EXPECT_LT(servedAt.load() - postedAt, qint64(1000000000)) << "round " << round;
    }
}

TEST_P(PostedCallsTest, QuitEndsABlockedThreadWithoutTimers)
{
    DispatcherThread t(watch());
    ASSERT_TRUE(t.run([] {}));
    std::this_thread::sleep_for(100ms);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(t.stop(2000));
    EXPECT_LT(clock.elapsed(), 2000);
}

// The bridge's calls go through the direct handler: each post must be followed by a run of the
// handler on the thread that sees what was written before the post, whether the thread was
// watching, busy or blocked.
TEST_P(PostedCallsTest, DirectPostRunsTheHandlerOnTheThreadAfterEveryPost)
{
    struct Seen
    {
        std::atomic<int> written { 0 };
        std::atomic<int> seen { 0 };
        std::atomic<int> offThread { 0 };
        const QThread* thread = nullptr;
    } probe;
    auto handler = [](void* context) {
        auto* p = static_cast<Seen*>(context);
        if (QThread::currentThread() != p->thread)
            p->offThread.fetch_add(1);
        p->seen.store(p->written.load());
    };
    DispatcherThread t(watch(), handler, &probe);
    probe.thread = &t.thread;
    ASSERT_TRUE(t.run([] {}));

    for (int round = 1; round <= 2000; ++round) {
        // Now and then the thread is left to block, or kept busy with a posted event.
        if (round % 500 == 0)
            std::this_thread::sleep_for(100ms);
        if (round % 7 == 0)
            t.post([] { std::this_thread::sleep_for(100us); });
        probe.written.store(round);
        t.dispatcher->postDirect();
        ASSERT_TRUE(waitUntil([&] { return probe.seen.load() == round; }, 5s)) << "post " << round << " was not served";
    }
    EXPECT_EQ(0, probe.offThread.load());
}

// QEventLoop::exec() checks its exit flag and then calls processEvents(); a thread preempted
// in between lets another thread's exit() (flag, then interrupt()) land before the call. That
// call must then not block: nothing else may ever come to wake it.
class ExitCheckThenProcessThread : public QThread
{
public:
    std::atomic<bool> exitRequested { false };
    std::atomic<bool> checked { false };
    std::atomic<bool> interruptSent { false };

protected:
    void run() override
    {
        QAbstractEventDispatcher* const dispatcher = eventDispatcher();
        for (int round = 0; round < 100 && !exitRequested.load(); ++round) {
            checked = true;
            // Stands for the preemption: exit() happens between the check and the call.
            waitUntil([this] { return interruptSent.load(); }, 5s);
            dispatcher->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::EventLoopExec);
        }
    }
};

TEST_P(PostedCallsTest, InterruptJustBeforeProcessEventsIsNotLost)
{
    ExitCheckThenProcessThread t;
    auto* dispatcher = new HvEventDispatcher(watch());
    t.setEventDispatcher(dispatcher);
    t.start();
    ASSERT_TRUE(waitUntil([&] { return t.checked.load(); }, 5s));

    t.exitRequested = true;
    dispatcher->interrupt();
    t.interruptSent = true;

    const bool ended = t.wait(2000);
    EXPECT_TRUE(ended) << "processEvents() blocked although interrupt() came just before it";
    if (!ended) {
        dispatcher->wakeUp();
        if (!t.wait(5000)) {
            std::fprintf(stderr, "dispatcher thread stuck, giving up\n");
            std::abort();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Watch, PostedCallsTest, ::testing::Values(0, 50, 5000),
    [](const ::testing::TestParamInfo<int>& testInfo) { return std::to_string(testInfo.param) + "us"; });

TEST(HvEventDispatcherBlocking, AboutToBlockOnlyOnceABurstIsOver)
{
    // Long enough that no pause of a loaded machine splits the burst.
    constexpr auto kWatch = 100ms;
    constexpr int kCalls = 2000;
    std::atomic<int> served { 0 };
    std::atomic<int> midBurst { 0 };
    std::atomic<int> afterBurst { 0 };
    std::atomic<qint64> lastServedAt { 0 };
    std::atomic<qint64> afterBurstGap { 0 };
    DispatcherThread t(kWatch);
    ASSERT_TRUE(waitUntil([&] { return t.blocks.load() > 0; }, 5s)) << "a fresh thread should block";

    QObject::connect(t.dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        const int n = served.load();
        if (n > 0 && n < kCalls) {
            midBurst.fetch_add(1);
        } else if (n == kCalls && afterBurst.fetch_add(1) == 0) {
            afterBurstGap = steadyNs() - lastServedAt.load();
        }
    });
    for (int i = 0; i < kCalls; ++i) {
        t.post([&] {
            lastServedAt = steadyNs();
            served.fetch_add(1);
        });
    }
    ASSERT_TRUE(waitUntil([&] { return served.load() == kCalls; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return afterBurst.load() > 0; }, 5s)) << "no aboutToBlock once idle";
    EXPECT_EQ(0, midBurst.load()) << "aboutToBlock between two calls of one burst";
    EXPECT_GE(afterBurstGap.load(), std::chrono::nanoseconds(kWatch).count())
        << "aboutToBlock before the watch after the last call was over";
}

// A caller that sleeps longer than the watch between its calls must not keep the thread
// spinning through every watch: after one watch in vain the thread blocks between calls.
TEST(HvEventDispatcherBlocking, CallerSlowerThanTheWatchIsNotWatchedFor)
{
    constexpr auto kWatch = 2ms;
    constexpr int kCalls = 100;
    DispatcherThread t(kWatch);
    std::atomic<int> served { 0 };
    const double cpuBefore = processCpuMs();
    for (int i = 0; i < kCalls; ++i) {
        t.post([&] { served.fetch_add(1); });
        std::this_thread::sleep_for(4ms);
    }
    const double cpuMs = processCpuMs() - cpuBefore;
    ASSERT_TRUE(waitUntil([&] { return served.load() == kCalls; }, 5s));
    // Watching after every call would spin 100 x 2 ms.
    EXPECT_LT(cpuMs, 60) << "the thread watched for a caller that always came later";
}

// Work held back as the thread falls idle is looked at again after the limit that aboutToBlock
// set, with nothing to wake the thread; the limit holds for that one wait only.
TEST(HvEventDispatcherBlocking, LimitedWaitEndsByItselfOnceOnly)
{
    constexpr int kLimitedWaits = 5;
    DispatcherThread t(0us);
    ASSERT_TRUE(waitUntil([&] { return t.blocks.load() > 0; }, 5s)) << "a fresh thread should block";
    std::atomic<int> limited { 0 };
    ASSERT_TRUE(t.run([&] {
        QObject::connect(t.dispatcher, &QAbstractEventDispatcher::aboutToBlock, t.context, [&] {
            if (limited.load() < kLimitedWaits) {
                limited.fetch_add(1);
                t.dispatcher->limitNextWait(2ms);
            }
        });
    }));
    EXPECT_TRUE(waitUntil([&] { return limited.load() == kLimitedWaits; }, 5s))
        << "a limited wait did not end by itself: " << limited.load() << " of " << kLimitedWaits;
    EXPECT_TRUE(t.staysIdle()) << "the limit outlived its wait";
}

// --- Timers ----------------------------------------------------------------------------------

enum class TimerKind { RepeatingQTimer, SingleShotQTimer, ObjectTimer };

struct TimerCase
{
    const char* name;
    TimerKind kind;
    int intervalMs;
    int stopAfter; // fires after which the timer is stopped from its own timeout; 0: never
    int expectedFires;
};

TEST(HvEventDispatcherTimers, FireNoEarlierThanTheirIntervalAndStopWhenTold)
{
    const TimerCase cases[] = {
        { "repeating QTimer stopped in its timeout", TimerKind::RepeatingQTimer, 20, 5, 5 },
        { "zero-interval QTimer stopped in its timeout", TimerKind::RepeatingQTimer, 0, 50, 50 },
        { "single-shot QTimer", TimerKind::SingleShotQTimer, 30, 0, 1 },
        { "QObject::startTimer killed in timerEvent", TimerKind::ObjectTimer, 15, 3, 3 },
    };
    // Idle, the loop looks at its timers when they are due; busy with posts, it looks at every pass.
    for (const bool busy : { false, true }) {
        for (const TimerCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (busy ? ", thread busy with posts" : ", thread idle"));
            QElapsedTimer clock;
            std::vector<qint64> fires;
            std::atomic<int> fireCount { 0 };
            std::unique_ptr<QObject> owner;
            DispatcherThread t(50us);

            auto record = [&] {
                fires.push_back(clock.nsecsElapsed());
                return fireCount.fetch_add(1) + 1;
            };
            ASSERT_TRUE(t.run([&] {
                if (c.kind == TimerKind::ObjectTimer) {
                    auto* object = new TimerObject;
                    object->onTimer = [&, c](TimerObject* self, int id) {
                        if (record() == c.stopAfter)
                            self->killTimer(id);
                    };
                    owner.reset(object);
                    clock.start();
                    object->startTimer(c.intervalMs, Qt::PreciseTimer);
                } else {
                    auto* timer = new QTimer;
                    timer->setTimerType(Qt::PreciseTimer);
                    timer->setSingleShot(c.kind == TimerKind::SingleShotQTimer);
                    QObject::connect(timer, &QTimer::timeout, [&, timer, c] {
                        if (record() == c.stopAfter)
                            timer->stop();
                    });
                    owner.reset(timer);
                    clock.start();
                    timer->start(c.intervalMs);
                }
            }));
            auto until = [&](const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
                const auto deadline = SteadyClock::now() + timeout;
                while (!condition() && SteadyClock::now() < deadline) {
                    if (busy)
                        t.post([] {});
                    std::this_thread::sleep_for(busy ? 200us : 1ms);
                }
                return condition();
            };
            ASSERT_TRUE(until([&] { return fireCount.load() >= c.expectedFires; }, 5s))
                << "fired " << fireCount.load() << " times";
            // Room for any fire that should not come.
            until([] { return false; }, std::chrono::milliseconds(100 + 3 * c.intervalMs));

            std::vector<qint64> seen;
            ASSERT_TRUE(t.run([&] {
                seen = fires;
                owner.reset();
            }));
            EXPECT_EQ(static_cast<size_t>(c.expectedFires), seen.size());
            for (size_t k = 0; k < seen.size(); ++k) {
                EXPECT_GE(seen[k], qint64(k + 1) * c.intervalMs * 1000000)
                    << "fire " << k + 1 << " came before " << k + 1 << " intervals had passed";
            }
        }
    }
}

TEST(HvEventDispatcherTimers, RemainingTimeRegisteredTimersAndUnregisterTimers)
{
    int longId = 0;
    int shortId = 0;
    int remaining = -2;
    int remainingUnknown = -2;
    int remainingAfter = -2;
    bool unregistered = false;
    bool unregisteredAgain = true;
    QList<QAbstractEventDispatcher::TimerInfo> before;
    QList<QAbstractEventDispatcher::TimerInfo> after;
    std::atomic<int> events { 0 };
    std::unique_ptr<TimerObject> object;
    DispatcherThread t(50us);

    ASSERT_TRUE(t.run([&] {
        object.reset(new TimerObject);
        object->onTimer = [&](TimerObject*, int) { events.fetch_add(1); };
        QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
        longId = object->startTimer(10000, Qt::PreciseTimer);
        shortId = object->startTimer(50, Qt::CoarseTimer);
        remaining = dispatcher->remainingTime(longId);
        remainingUnknown = dispatcher->remainingTime(longId + shortId + 1000);
        before = dispatcher->registeredTimers(object.get());
        unregistered = dispatcher->unregisterTimers(object.get());
        unregisteredAgain = dispatcher->unregisterTimers(object.get());
        after = dispatcher->registeredTimers(object.get());
        remainingAfter = dispatcher->remainingTime(longId);
    }));
    EXPECT_GE(remaining, 9000);
    EXPECT_LE(remaining, 10000);
    EXPECT_EQ(-1, remainingUnknown);
    ASSERT_EQ(2, before.size());
    for (const auto& info : before) {
        if (info.timerId == longId) {
            EXPECT_EQ(10000, info.interval);
            EXPECT_EQ(Qt::PreciseTimer, info.timerType);
        } else {
            EXPECT_EQ(shortId, info.timerId);
            EXPECT_EQ(50, info.interval);
            EXPECT_EQ(Qt::CoarseTimer, info.timerType);
        }
    }
    EXPECT_TRUE(unregistered);
    EXPECT_FALSE(unregisteredAgain);
    EXPECT_TRUE(after.isEmpty());
    EXPECT_EQ(-1, remainingAfter);

    // The 50 ms timer is gone: nothing fires, and the loop goes idle.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(t.staysIdle());
    EXPECT_EQ(0, events.load());
    ASSERT_TRUE(t.run([&] { object.reset(); }));
}

// Moving an object takes its timers along through registeredTimers() and unregisterTimers().
TEST(HvEventDispatcherTimers, TimerMovesWithItsObjectToAnotherThread)
{
    std::atomic<int> onFirst { 0 };
    std::atomic<int> onSecond { 0 };
    std::atomic<int> onOther { 0 };
    int onFirstAtMove = -1;
    QList<QAbstractEventDispatcher::TimerInfo> onSecondTimers;
    TimerObject* object = nullptr;
    DispatcherThread first(50us);
    DispatcherThread second(50us);

    ASSERT_TRUE(first.run([&] {
        object = new TimerObject;
        object->onTimer = [&](TimerObject*, int) {
            if (QThread::currentThread() == &first.thread)
                onFirst.fetch_add(1);
            else if (QThread::currentThread() == &second.thread)
                onSecond.fetch_add(1);
            else
                onOther.fetch_add(1);
        };
        object->startTimer(20, Qt::PreciseTimer);
    }));
    ASSERT_TRUE(waitUntil([&] { return onFirst.load() >= 2; }, 5s));
    ASSERT_TRUE(first.run([&] {
        object->moveToThread(&second.thread);
        onFirstAtMove = onFirst.load();
    }));
    ASSERT_TRUE(waitUntil([&] { return onSecond.load() >= 3; }, 5s)) << "the timer did not follow its object";
    ASSERT_TRUE(second.run([&] {
        onSecondTimers = QAbstractEventDispatcher::instance()->registeredTimers(object);
        delete object;
    }));
    EXPECT_EQ(onFirstAtMove, onFirst.load()) << "the timer kept firing on the old thread";
    EXPECT_EQ(0, onOther.load());
    ASSERT_EQ(1, onSecondTimers.size());
    EXPECT_EQ(20, onSecondTimers.front().interval);
}

// Two timers due in one pass; the first one's timeout acts on the second before its turn.
enum class FirstDoes { StopSecond, RestartSecondLonger, DeleteSecond, RunNestedLoop, RunNestedLoopWithMoreTimersDue };

struct SamePassCase
{
    const char* name;
    FirstDoes action;
    int maxEarlyFires; // fires of the second timer allowed before it may fire again
    int minFires;
};

TEST(HvEventDispatcherTimers, TimerChangedByAnEarlierTimeoutInTheSamePass)
{
    constexpr int kInterval = 200;
    const SamePassCase cases[] = {
        { "stop", FirstDoes::StopSecond, 0, 0 },
        { "restart with a longer interval", FirstDoes::RestartSecondLonger, 0, 0 },
        { "delete", FirstDoes::DeleteSecond, 0, 0 },
        // The second fires inside the nested loop, since it is due, and not again after it.
        { "nested event loop", FirstDoes::RunNestedLoop, 1, 1 },
        // More timers due inside than in the outer pass: state of the outer pass must survive it.
        { "nested event loop with more timers due", FirstDoes::RunNestedLoopWithMoreTimersDue, 1, 1 },
    };
    for (const SamePassCase& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        std::vector<qint64> secondFires;
        std::atomic<bool> firstFired { false };
        QTimer* firstTimer = nullptr;
        QTimer* secondTimer = nullptr;
        DispatcherThread t(50us);

        ASSERT_TRUE(t.run([&] {
            clock.start();
            firstTimer = new QTimer;
            firstTimer->setTimerType(Qt::PreciseTimer);
            firstTimer->setSingleShot(true);
            secondTimer = new QTimer;
            secondTimer->setTimerType(Qt::PreciseTimer);
            QObject::connect(secondTimer, &QTimer::timeout, [&] { secondFires.push_back(clock.nsecsElapsed()); });
            QObject::connect(firstTimer, &QTimer::timeout, [&] {
                switch (c.action) {
                case FirstDoes::StopSecond:
                    secondTimer->stop();
                    break;
                case FirstDoes::RestartSecondLonger:
                    secondTimer->start(10 * kInterval);
                    break;
                case FirstDoes::DeleteSecond:
                    delete secondTimer;
                    secondTimer = nullptr;
                    break;
                case FirstDoes::RunNestedLoop:
                case FirstDoes::RunNestedLoopWithMoreTimersDue: {
                    if (c.action == FirstDoes::RunNestedLoopWithMoreTimersDue) {
                        for (int i = 0; i < 6; ++i) {
                            auto* extra = new QTimer(firstTimer);
                            extra->setSingleShot(true);
                            extra->start(0);
                        }
                    }
                    QEventLoop loop;
                    QTimer::singleShot(30, &loop, &QEventLoop::quit);
                    loop.exec();
                    break;
                }
                }
                firstFired = true;
            });
            firstTimer->start(kInterval);
            secondTimer->start(kInterval);
            // Both are due when the loop next looks at its timers.
            QThread::msleep(kInterval + 50);
        }));
        ASSERT_TRUE(waitUntil([&] { return firstFired.load(); }, 5s));
        ASSERT_TRUE(waitUntil([&] { return clock.elapsed() > 2 * kInterval + 100; }, 5s));

        std::vector<qint64> seen;
        ASSERT_TRUE(t.run([&] {
            seen = secondFires;
            delete firstTimer;
            delete secondTimer;
        }));
        int early = 0;
        for (qint64 at : seen) {
            if (at < qint64(2) * kInterval * 1000000)
                ++early;
        }
        EXPECT_LE(early, c.maxEarlyFires) << "the second timer fired before its interval";
        EXPECT_GE(static_cast<int>(seen.size()), c.minFires);
    }
}

// --- Socket notifiers ------------------------------------------------------------------------

struct ReadinessCase
{
    const char* name;
    QSocketNotifier::Type type;
    bool (*make)(SocketPair&);
    void (*notReady)(SocketPair&); // leaves `local` short of what the notifier waits for
    void (*makeReady)(SocketPair&);
};

TEST(HvEventDispatcherNotifiers, FireWhenReadyAndNotBefore)
{
    const ReadinessCase cases[] = {
        { "read: data arrives", QSocketNotifier::Read, makeUnixPair, [](SocketPair&) {},
            [](SocketPair& p) { ASSERT_EQ(1, ::write(p.peer, "x", 1)); } },
        { "write: full buffer drained", QSocketNotifier::Write, makeUnixPair, [](SocketPair& p) { fill(p.local); },
            [](SocketPair& p) { drain(p.peer); } },
        { "exception: urgent data after ordinary data", QSocketNotifier::Exception, makeTcpPair,
            [](SocketPair& p) { ASSERT_EQ(1, ::send(p.peer, "d", 1, 0)); },
            [](SocketPair& p) { ASSERT_EQ(1, ::send(p.peer, "!", 1, MSG_OOB)); } },
    };
    for (const ReadinessCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(c.make(pair));
        c.notReady(pair);
        std::atomic<int> activations { 0 };
        ProbeNotifier* notifier = nullptr;
        DispatcherThread t(5000us);

        ASSERT_TRUE(t.run([&] {
            // Disables itself, as an owner does once it has what it waited for.
            notifier = new ProbeNotifier(pair.local, c.type, [&](ProbeNotifier* self) {
                activations.fetch_add(1);
                self->setEnabled(false);
            });
        }));
        EXPECT_TRUE(t.staysIdle()) << "while the descriptor is not ready";
        EXPECT_EQ(0, activations.load()) << "activated before it was ready";

        c.makeReady(pair);
        EXPECT_TRUE(waitUntil([&] { return activations.load() > 0; }, 2s)) << "not activated once ready";
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(1, activations.load());
        ASSERT_TRUE(t.run([&] { delete notifier; }));
    }
}

// A caller whose next call is pending whenever one is served spares the thread a poll per call,
// but its sockets must still be looked at.
TEST(HvEventDispatcherNotifiers, ReadySocketServedWhileCallsKeepComing)
{
    struct Caller
    {
        HvEventDispatcher* dispatcher = nullptr;
        std::atomic<bool> stop { false };
        std::atomic<int> served { 0 };
    } caller;
    // Each call posts the next before it returns, so one is always pending; bounded by `stop`.
    auto handler = [](void* context) {
        auto* c = static_cast<Caller*>(context);
        if (c->served.fetch_add(1) < 10000000 && !c->stop.load())
            c->dispatcher->postDirect();
    };
    SocketPair pair;
    ASSERT_TRUE(makeUnixPair(pair));
    std::atomic<int> activations { 0 };
    ProbeNotifier* notifier = nullptr;
    DispatcherThread t(50us, handler, &caller);
    caller.dispatcher = t.dispatcher;
    ASSERT_TRUE(t.run([&] {
        notifier = new ProbeNotifier(pair.local, QSocketNotifier::Read, [&](ProbeNotifier* self) {
            activations.fetch_add(1);
            self->setEnabled(false);
        });
    }));

    t.dispatcher->postDirect();
    ASSERT_TRUE(waitUntil([&] { return caller.served.load() > 1000; }, 5s)) << "the calls were not served";
    ASSERT_EQ(1, ::write(pair.peer, "x", 1));
    EXPECT_TRUE(waitUntil([&] { return activations.load() > 0; }, 2s)) << "the socket starved behind the calls";
    EXPECT_LT(caller.served.load(), 10000000) << "the calls ended before the socket was looked at";
    caller.stop = true;
    ASSERT_TRUE(t.run([&] { delete notifier; }));
}

enum class FirstSlotDoes { DeleteOther, DisableOther };

// Both notifiers are ready in one pass; whichever is activated first takes the other away.
TEST(HvEventDispatcherNotifiers, NotifierTakenAwayByAnEarlierActivationIsNotActivated)
{
    const std::pair<const char*, FirstSlotDoes> cases[] = {
        { "delete", FirstSlotDoes::DeleteOther },
        { "disable", FirstSlotDoes::DisableOther },
    };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        SocketPair a;
        SocketPair b;
        ASSERT_TRUE(makeUnixPair(a));
        ASSERT_TRUE(makeUnixPair(b));
        ASSERT_EQ(1, ::write(a.peer, "a", 1));
        ASSERT_EQ(1, ::write(b.peer, "b", 1));
        std::atomic<int> activations { 0 };
        ProbeNotifier* notifiers[2] = { nullptr, nullptr };
        DispatcherThread t(50us);

        ASSERT_TRUE(t.run([&, action = action] {
            auto handler = [&, action](ProbeNotifier* self) {
                activations.fetch_add(1);
                self->setEnabled(false);
                ProbeNotifier*& other = notifiers[self == notifiers[0] ? 1 : 0];
                if (action == FirstSlotDoes::DeleteOther) {
                    delete other;
                    other = nullptr;
                } else if (other) {
                    other->setEnabled(false);
                }
            };
            notifiers[0] = new ProbeNotifier(a.local, QSocketNotifier::Read, handler);
            notifiers[1] = new ProbeNotifier(b.local, QSocketNotifier::Read, handler);
        }));
        ASSERT_TRUE(waitUntil([&] { return activations.load() > 0; }, 2s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(1, activations.load());
        ASSERT_TRUE(t.run([&] {
            delete notifiers[0];
            delete notifiers[1];
        }));
    }
}

// The loop keeps its poll set from pass to pass: a change made on the thread between two passes
// (the first one blocked with the old set) must count at the next one. The descriptors watched
// after the change become readable with it.
enum class BetweenPasses { EnableFirst, DisableFirst, ReplaceFirstBySecond };

struct BetweenPassesCase
{
    const char* name;
    BetweenPasses change;
    bool firstEnabledBefore;
    int firstActivations;
    int secondActivations;
};

TEST(HvEventDispatcherNotifiers, NotifierChangedBetweenPassesCountsAtTheNextPass)
{
    const BetweenPassesCase cases[] = {
        { "enabled", BetweenPasses::EnableFirst, false, 1, 0 },
        { "disabled", BetweenPasses::DisableFirst, true, 0, 0 },
        // As many notifiers as before, on another descriptor.
        { "deleted, another made", BetweenPasses::ReplaceFirstBySecond, true, 0, 1 },
    };
    for (const BetweenPassesCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair a;
        SocketPair b;
        ASSERT_TRUE(makeUnixPair(a));
        ASSERT_TRUE(makeUnixPair(b));
        std::atomic<int> activations[2] = { { 0 }, { 0 } };
        ProbeNotifier* first = nullptr;
        ProbeNotifier* second = nullptr;
        const auto counter = [&activations](int index) {
            return [&activations, index](ProbeNotifier* self) {
                activations[index].fetch_add(1);
                self->setEnabled(false);
            };
        };
        DispatcherThread t(50us);

        ASSERT_TRUE(t.run([&] {
            first = new ProbeNotifier(a.local, QSocketNotifier::Read, counter(0));
            first->setEnabled(c.firstEnabledBefore);
        }));
        // Nothing is ready, so the thread blocks in a poll of the set as it is now.
        ASSERT_TRUE(waitUntil([&] { return t.blocks.load() > 0; }, 5s));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(t.run([&] {
            switch (c.change) {
            case BetweenPasses::EnableFirst:
                first->setEnabled(true);
                break;
            case BetweenPasses::DisableFirst:
                first->setEnabled(false);
                break;
            case BetweenPasses::ReplaceFirstBySecond:
                delete first;
                first = nullptr;
                second = new ProbeNotifier(b.local, QSocketNotifier::Read, counter(1));
                break;
            }
            // The old set, polled again, would hand a deleted notifier this byte.
            if (first != nullptr) {
                ASSERT_EQ(1, ::write(a.peer, "a", 1));
            }
            ASSERT_EQ(1, ::write(b.peer, "b", 1));
        }));
        if (c.firstActivations + c.secondActivations > 0) {
            EXPECT_TRUE(waitUntil([&] { return activations[0].load() + activations[1].load() > 0; }, 2s))
                << "the changed set was not polled";
        }
        EXPECT_TRUE(t.staysIdle()) << "on a ready descriptor no notifier watches";
        EXPECT_EQ(c.firstActivations, activations[0].load());
        EXPECT_EQ(c.secondActivations, activations[1].load());
        ASSERT_TRUE(t.run([&] {
            delete first;
            delete second;
        }));
    }
}

TEST(HvEventDispatcherNotifiers, ClosedDescriptorIsDisabledAndTheLoopKeepsServing)
{
    SocketPair pair;
    ASSERT_TRUE(makeUnixPair(pair));
    ProbeNotifier* notifier = nullptr;
    DispatcherThread t(50us);

    ASSERT_TRUE(t.run([&] { notifier = new ProbeNotifier(pair.local, QSocketNotifier::Read, [](ProbeNotifier*) {}); }));
    // Behind the notifier's back; nothing opens a descriptor meanwhile that could take its number.
    ASSERT_TRUE(t.run([&] { closeFd(pair.local); }));

    bool enabled = true;
    ASSERT_TRUE(waitUntil([&] { return t.run([&] { enabled = notifier->isEnabled(); }) && !enabled; }, 2s))
        << "the notifier of a closed descriptor stays enabled";
    EXPECT_TRUE(t.staysIdle()) << "on the closed descriptor";
    std::atomic<bool> served { false };
    t.post([&] { served = true; });
    EXPECT_TRUE(waitUntil([&] { return served.load(); }, 2s));
    ASSERT_TRUE(t.run([&] { delete notifier; }));
}

// Every condition poll() reports on its own (hang-up, error) must reach the notifier's owner,
// or the loop wakes at once for it forever.
struct HangUpCase
{
    const char* name;
    QSocketNotifier::Type type;
    bool (*make)(SocketPair&);
    void (*hangUp)(SocketPair&);
};

TEST(HvEventDispatcherNotifiers, HungUpDescriptorReachesItsNotifierAndTheLoopDoesNotSpin)
{
    const HangUpCase cases[] = {
        { "read, peer closed", QSocketNotifier::Read, makeUnixPair, [](SocketPair& p) { closeFd(p.peer); } },
        { "write, pipe reader closed", QSocketNotifier::Write, makePipe, [](SocketPair& p) { closeFd(p.peer); } },
        { "exception, peer closed", QSocketNotifier::Exception, makeUnixPair, [](SocketPair& p) { closeFd(p.peer); } },
        { "exception, peer reset", QSocketNotifier::Exception, makeTcpPair,
            [](SocketPair& p) {
                const linger reset { 1, 0 };
                ASSERT_EQ(0, ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
                closeFd(p.peer);
            } },
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(c.make(pair));
        if (c.type == QSocketNotifier::Write)
            fill(pair.local);
        std::atomic<int> activations { 0 };
        ProbeNotifier* notifier = nullptr;
        DispatcherThread t(50us);

        ASSERT_TRUE(t.run([&] {
            notifier = new ProbeNotifier(pair.local, c.type, [&](ProbeNotifier* self) {
                activations.fetch_add(1);
                self->setEnabled(false);
            });
        }));
        c.hangUp(pair);
        EXPECT_TRUE(waitUntil([&] { return activations.load() > 0; }, 2s)) << "the owner never hears of it";
        EXPECT_TRUE(t.staysIdle()) << "on the hung-up descriptor";
        ASSERT_TRUE(t.run([&] { delete notifier; }));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Posted events and QThread need the application object, as in a host.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
