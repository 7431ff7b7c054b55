#include "hvsglobal.h"

#include <QDeadlineTimer>

#include <chrono>

#include "hveventdispatcher.h"
#include "hvlog.h"
#include "hvscalls.h"
#include "hvspin.h"

namespace {

constexpr std::chrono::microseconds kCompletionSpin { 50 };
// How long the worker watches for the host's next call after serving one.
constexpr std::chrono::microseconds kWorkerWatchAfterCall { 50 };

constexpr unsigned long kWorkerStartTimeoutMs = 10000;
constexpr unsigned long kThreadStopTimeoutMs = 5000;

} // namespace

HvServerGlobalExternal::HvServerGlobalExternal()
    : QThread(nullptr)
{
    setObjectName(QStringLiteral("halvo-worker"));
}

HvServerGlobalExternal::~HvServerGlobalExternal()
{
    monitor.shutdown();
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
        setEventDispatcher(new HvEventDispatcher(kWorkerWatchAfterCall));
    } catch (...) {
        // Without it the thread runs Qt's default dispatcher: slower, the same behaviour.
    }
    start(QThread::InheritPriority);
    QDeadlineTimer deadline(kWorkerStartTimeoutMs);
    while (!startReported && completion.wait(&waitLock, deadline)) {
    }
    if (worker)
        return true;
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
    if (!worker)
        return;

    exec();

    QMutexLocker locker(&waitLock);
    delete worker;
    worker = nullptr;
    completion.wakeAll();
}

void HvServerGlobalExternal::doExtCall(int funcIndex, void* data)
{
    QMutexLocker callLocker(&callLock);
    {
        QMutexLocker waitLocker(&waitLock);
        if (!worker)
            return;
        callCompleted.store(false, std::memory_order_relaxed);
        QMetaObject::invokeMethod(worker, "processExtCall", Qt::QueuedConnection, Q_ARG(int, funcIndex),
                                  Q_ARG(long long, static_cast<long long>(reinterpret_cast<quintptr>(data))));
    }
    // Most calls are answered within microseconds: watching the flag for a moment saves the
    // caller a sleep and a wake-up, which cost more than the call itself.
    if (spinUntilCompleted())
        return;
    QMutexLocker waitLocker(&waitLock);
    while (!callCompleted.load(std::memory_order_acquire) && worker)
        completion.wait(&waitLock);
}

bool HvServerGlobalExternal::spinUntilCompleted() const
{
    return hvSpinFor(kCompletionSpin, [this] { return callCompleted.load(std::memory_order_acquire); });
}

void HvServerGlobalExternal::wakeExtCaller()
{
    // The flag is set before the lock is taken: a caller that stopped spinning checks it under
    // the lock before it sleeps, so the wake-up cannot be lost.
    callCompleted.store(true, std::memory_order_release);
    QMutexLocker locker(&waitLock);
    completion.wakeAll();
}

int32_t HvServerGlobalExternal::hvs_start(int32_t versionCount, const int32_t* versionArray)
{
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_start") << "(hvs_start() invoke...)";
    HvCallStartArgs args { -1, versionCount, versionArray };
    doExtCall(HvCallStart, &args);
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_start") << "(hvs_start() return " << args.result << ")";
    return args.result;
}

void HvServerGlobalExternal::hvs_stop()
{
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_stop") << "(hvs_stop() invoke...)";
    HvCallNoArgs args;
    doExtCall(HvCallStop, &args);
    monitor.releaseWaiters();
    HV_LOG(INFO, "HvServerGlobalExternal::hvs_stop") << "(hvs_stop() return)";
}
