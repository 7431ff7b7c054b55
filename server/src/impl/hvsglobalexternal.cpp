#include <QDeadlineTimer>

#include <chrono>

#include "hveventdispatcher.h"
#include "hvlog.h"
#include "hvscalls.h"
#include "hvsglobal.h"
#include "hvspin.h"

namespace {

constexpr std::chrono::microseconds kCompletionSpin { 50 };
// How long the worker watches for the host's next call after serving one.
constexpr std::chrono::microseconds kWorkerWatchAfterCall { 50 };

constexpr unsigned long kWorkerStartTimeoutMs = 10000;
constexpr unsigned long kThreadStopTimeoutMs = 5000;

} // namespace

HvServerGlobalExternal::HvServerGlobalExternal(bool tracing)
    : QThread(nullptr)
    , traceMessages(tracing)
{
    setObjectName(QStringLiteral("halvo-worker"));
}

HvServerGlobalExternal::~HvServerGlobalExternal()
{
    monitor.shutdown();
    stopThread();
}

void HvServerGlobalExternal::stopThread()
{
    quit();
    if (!wait(kThreadStopTimeoutMs)) {
        terminate();
        wait(kThreadStopTimeoutMs);
    }
}

bool HvServerGlobalExternal::startWorker()
{
    QMutexLocker locker(&waitLock);
    try {
        auto* dispatcher = new HvEventDispatcher(kWorkerWatchAfterCall, &HvServerGlobalExternal::runPendingCall, this);
        setEventDispatcher(dispatcher);
        directDispatcher = dispatcher;
    } catch (...) {
        // Without it the thread runs Qt's default dispatcher: slower, the same behaviour.
    }
    start(QThread::InheritPriority);
    QDeadlineTimer deadline(kWorkerStartTimeoutMs);
    while (!startReported && completion.wait(&waitLock, deadline)) {
    }
    if (worker != nullptr) {
        return true;
    }
    abandoned = true;
    return false;
}

void HvServerGlobalExternal::run()
{
    {
        QMutexLocker locker(&waitLock);
        if (!abandoned) {
            try {
                worker = new HvServerGlobalInternal(this);
            } catch (...) {
                worker = nullptr;
            }
        }
        startReported = true;
        completion.wakeAll();
    }
    if (worker == nullptr) {
        return;
    }

    exec();

    QMutexLocker locker(&waitLock);
    delete worker;
    worker = nullptr;
    completion.wakeAll();
}

void HvServerGlobalExternal::doExtCall(int funcIndex, void* data)
{
    if (answerFromPublishedState(funcIndex, data)) {
        return;
    }
    QMutexLocker callLocker(&callLock);
    if (closing.load(std::memory_order_acquire)) {
        if (QThread::currentThreadId() != closer) {
            return;
        }
        // Having the lock, the closing thread knows that the call of whoever held it before has
        // ended, and every caller that gets it from now on returns at once: its own calls need
        // not hold it, so that those callers do not wait for them (the last flush takes seconds).
        callLocker.unlock();
    }
    carryCall(funcIndex, data);
}

bool HvServerGlobalExternal::answerFromPublishedState(int funcIndex, void* data) const
{
    switch (funcIndex) {
    case HvCallConnectionState:
    case HvCallInMsgCount:
    case HvCallUndelivered:
    case HvCallListenPort:
        break;
    default:
        return false;
    }
    // A hop would cost the caller the worker's wake-up and the worker a pass for a value it has
    // published already. Refused calls keep their defaults, as carried ones do.
    if (refusing()) {
        return true;
    }
    switch (funcIndex) {
    case HvCallConnectionState: {
        auto* args = static_cast<HvCallConnectionStateArgs*>(data);
        bool connected = false;
        int32_t version = 0;
        const bool present = published.connection(&connected, &version);
        if (present && args->version != nullptr) {
            *args->version = version;
        }
        args->result = connected ? 1 : 0;
        args->error = present ? 0 : HVS_ERR_NO_SERVER;
        break;
    }
    case HvCallInMsgCount: {
        auto* args = static_cast<HvCallResultArgs*>(data);
        int32_t count = 0;
        args->error = monitor.count(&count) ? 0 : HVS_ERR_NO_SERVER;
        args->result = count;
        break;
    }
    case HvCallUndelivered: {
        auto* args = static_cast<HvCallResultArgs*>(data);
        bool undelivered = false;
        const bool present = published.undelivered(&undelivered);
        args->result = present ? (undelivered ? 1 : 0) : -1;
        args->error = present ? 0 : HVS_ERR_NO_SERVER;
        break;
    }
    default: {
        auto* args = static_cast<HvCallResultArgs*>(data);
        int32_t port = 0;
        args->error = published.listenPort(&port) ? 0 : HVS_ERR_NO_SERVER;
        args->result = port;
        break;
    }
    }
    return true;
}

void HvServerGlobalExternal::carryCall(int funcIndex, void* data)
{
    {
        QMutexLocker waitLocker(&waitLock);
        if (worker == nullptr) {
            return;
        }
        callCompleted.store(false, std::memory_order_relaxed);
        if (!postCall(funcIndex, data)) {
            return;
        }
    }
    // Most calls are answered within microseconds: watching the flag for a moment saves the
    // caller a sleep and a wake-up, which cost more than the call itself.
    if (spinUntilCompleted()) {
        return;
    }
    sleepUntilCompleted(data);
}

void HvServerGlobalExternal::sleepUntilCompleted(void* data)
{
    QMutexLocker waitLocker(&waitLock);
    callerAsleep.store(true, std::memory_order_seq_cst);
    while (!callCompleted.load(std::memory_order_seq_cst) && (worker != nullptr)) {
        void* unclaimed = data;
        if (refusing() && pendingCall.compare_exchange_strong(unclaimed, nullptr)) {
            break;
        }
        completion.wait(&waitLock);
    }
    callerAsleep.store(false, std::memory_order_relaxed);
}

// Why the hop is safe. A call's record lives on its caller's stack, and the worker touches it
// only between claiming it and setting `callCompleted`:
// - One call is pending at a time: callers hold the call lock (the closing thread alone skips
//   it, and only the closing thread calls then).
// - The worker claims a record by swapping `pendingCall` from that record's address to null; a
//   caller withdraws one by the same swap. Exactly one of them wins, so a record is either run
//   while its caller waits for `callCompleted`, or never touched.
// - A caller returns only after `callCompleted` (set after the worker's last touch) or after
//   winning the withdrawal.
// - A stale wake-up (a direct post or a queued invocation of a withdrawn call) finds null or
//   another record's address: calls are withdrawn only after clean-up began, when only the
//   closing thread posts, and its stack is not the one the withdrawn record lived on.
bool HvServerGlobalExternal::postCall(int funcIndex, void* data)
{
    pendingFunc.store(funcIndex, std::memory_order_relaxed);
    pendingCall.store(data, std::memory_order_release);
    // A posted event costs an allocation, a lock and a meta-call on each side; the direct
    // handler costs a flag.
    if (directDispatcher != nullptr) {
        directDispatcher->postDirect();
        return true;
    }
    if (QMetaObject::invokeMethod(worker, "processExtCall", Qt::QueuedConnection, Q_ARG(int, funcIndex),
            Q_ARG(long long, static_cast<long long>(reinterpret_cast<quintptr>(data))))) {
        return true;
    }
    pendingCall.store(nullptr, std::memory_order_relaxed);
    return false;
}

void HvServerGlobalExternal::runPendingCall(void* bridge)
{
    auto* self = static_cast<HvServerGlobalExternal*>(bridge);
    // Null when its caller withdrew it, or when an earlier pass ran it already.
    void* data = self->pendingCall.load(std::memory_order_acquire);
    if ((data != nullptr) && (self->worker != nullptr)) {
        self->worker->serveExtCall(self->pendingFunc.load(std::memory_order_relaxed), data);
    }
}

bool HvServerGlobalExternal::claimCall(void* data)
{
    void* expected = data;
    return pendingCall.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool HvServerGlobalExternal::refusing() const
{
    return closing.load(std::memory_order_acquire) && QThread::currentThreadId() != closer;
}

void HvServerGlobalExternal::refuseCalls()
{
    if (!closing.load(std::memory_order_acquire)) {
        closer = QThread::currentThreadId();
        closing.store(true, std::memory_order_release);
    }
    monitor.close();
    QMutexLocker locker(&waitLock);
    completion.wakeAll();
}

bool HvServerGlobalExternal::spinUntilCompleted() const
{
    return hvSpinFor(kCompletionSpin, [this] { return callCompleted.load(std::memory_order_acquire); });
}

void HvServerGlobalExternal::wakeExtCaller()
{
    // Against a lost wake-up: the caller announces its sleep before its last look at the flag,
    // the worker publishes the flag before it looks at the announcement, and all four accesses are
    // sequentially consistent, so at least one side sees the other's store. Either the caller
    // finds the flag and does not sleep, or the worker finds the announcement and signals under
    // the lock, which the caller holds from its last look until it sleeps. A caller that is still
    // spinning costs the worker no lock and no signal.
    callCompleted.store(true, std::memory_order_seq_cst);
    if (!callerAsleep.load(std::memory_order_seq_cst)) {
        return;
    }
    QMutexLocker locker(&waitLock);
    // Only one caller waits for a call: the others wait for the call lock.
    completion.wakeOne();
}

int32_t HvServerGlobalExternal::hvs_start(int32_t versionCount, const int32_t* versionArray, int32_t* error)
{
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_start") << "(hvs_start() invoke...)";
    HvCallStartArgs args { -1, HVS_ERR_NO_CONTEXT, versionCount, versionArray, QByteArray() };
    doExtCall(HvCallStart, &args);
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_start") << "(hvs_start() return " << args.result << ")";
    if (!args.listening.isEmpty()) {
        // With port 0 the system chooses: this is where an operator reads which one it took.
        HV_LOG(INFO, "HvServerGlobalExternal::hvs_start") << "Listening on " << args.listening;
    }
    if (error != nullptr) {
        *error = args.error;
    }
    return args.result;
}

void HvServerGlobalExternal::hvs_stop(int32_t* error)
{
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_stop") << "(hvs_stop() invoke...)";
    HvCallResultArgs args { 0, HVS_ERR_NO_CONTEXT };
    doExtCall(HvCallStop, &args);
    monitor.releaseWaiters();
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_stop") << "(hvs_stop() return)";
    if (error != nullptr) {
        *error = args.error;
    }
}
