#include "hvsglobal.h"

#include <QDeadlineTimer>

#include "hvlog.h"
#include "hvscalls.h"

namespace {

constexpr unsigned long kWorkerStartTimeoutMs = 10000;
constexpr unsigned long kThreadStopTimeoutMs = 5000;

} // namespace

HvServerGlobalExternal::HvServerGlobalExternal()
    : QThread(nullptr)
{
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
    QMutexLocker waitLocker(&waitLock);
    if (!worker)
        return;
    callCompleted = false;
    QMetaObject::invokeMethod(worker, "processExtCall", Qt::QueuedConnection, Q_ARG(int, funcIndex),
                              Q_ARG(long long, static_cast<long long>(reinterpret_cast<quintptr>(data))));
    while (!callCompleted && worker)
        completion.wait(&waitLock);
}

void HvServerGlobalExternal::wakeExtCaller()
{
    QMutexLocker locker(&waitLock);
    callCompleted = true;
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
