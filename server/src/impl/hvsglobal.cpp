#include "hvsglobal.h"

#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hvlog.h"
#include "hvlogescape.h"
#include "hvlogworker.h"
#include "hvqappprovider.h"

namespace {

constexpr const char* kLogFilePrefix = "halvo_server";
constexpr int64_t kMaxLogFileSize = 5242880;
// How long clean-up waits for host threads to leave the library: the stop's limit.
constexpr std::chrono::milliseconds kCallsLeaveTimeout { 5000 };
constexpr std::chrono::microseconds kCallsLeavePoll { 100 };

// Qt's messages from the library's own threads go to the log while the context exists.
std::atomic<QtMessageHandler> previousQtHandler { nullptr };
std::atomic<QThread*> routedWorker { nullptr };

// Those that come while the start-up lines are written wait until after them, so that the
// start-up sequence stays whole.
struct DeferredQtMessages
{
    std::mutex lock;
    bool deferring = false;
    std::vector<std::pair<QtMsgType, QByteArray>> messages;
};

DeferredQtMessages& deferredQt()
{
    static DeferredQtMessages instance;
    return instance;
}

void logQtMessage(QtMsgType type, const QByteArray& text)
{
    if (type == QtWarningMsg) {
        HV_LOG(WARNING, "qt") << "Qt: " << text;
    } else {
        HV_LOG(ERROR, "qt") << "Qt: " << text;
    }
}

bool deferQtMessage(QtMsgType type, const QByteArray& text)
{
    DeferredQtMessages& deferred = deferredQt();
    std::lock_guard<std::mutex> guard(deferred.lock);
    if (!deferred.deferring) {
        return false;
    }
    deferred.messages.emplace_back(type, text);
    return true;
}

void deferQtMessages()
{
    DeferredQtMessages& deferred = deferredQt();
    std::lock_guard<std::mutex> guard(deferred.lock);
    deferred.deferring = true;
}

void logDeferredQtMessages()
{
    DeferredQtMessages& deferred = deferredQt();
    std::vector<std::pair<QtMsgType, QByteArray>> messages;
    {
        std::lock_guard<std::mutex> guard(deferred.lock);
        deferred.deferring = false;
        messages.swap(deferred.messages);
    }
    for (const auto& [type, text] : messages) {
        logQtMessage(type, text);
    }
}

bool onLibraryThread()
{
    QThread* current = QThread::currentThread();
    // The application object's thread counts only when the library made it.
    return (current != nullptr)
        && (current == routedWorker.load() || dynamic_cast<HvQAppProvider*>(current) != nullptr);
}

void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if ((type == QtWarningMsg || type == QtCriticalMsg) && onLibraryThread()) {
        const QByteArray text = hvLogEscaped(message.toUtf8());
        if (!deferQtMessage(type, text)) {
            logQtMessage(type, text);
        }
        return;
    }
    // Everything else, and what the host's threads cause, goes where it went before.
    if (const QtMessageHandler previous = previousQtHandler.load()) {
        previous(type, context, message);
        return;
    }
    // Qt hands out its default handler as the previous one; this is only a safety net.
    std::fputs((qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

void installQtRouting()
{
    previousQtHandler.store(qInstallMessageHandler(routeQtMessage));
}

void removeQtRouting()
{
    routedWorker.store(nullptr);
    const QtMessageHandler current = qInstallMessageHandler(previousQtHandler.load());
    // A handler that the host installed after ours stays.
    if (current != routeQtMessage) {
        qInstallMessageHandler(current);
    }
}

} // namespace

bool HvCallGate::waitUntilEmpty(std::chrono::milliseconds limit)
{
    // Clean-up happens once: polling keeps a call's way out to a single decrement.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (callsInside() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kCallsLeavePoll);
    }
    return true;
}

HvServerGlobalHolder& HvServerGlobalHolder::instance(bool create, const char* log_dir, const HvLogOptions* logOptions)
{
    static HvServerGlobalHolder holder(create, log_dir, logOptions != nullptr ? *logOptions : HvLogOptions());
    if (!create) {
        holder.cleanup_instance();
    }
    return holder;
}

HvServerGlobalExternal* HvServerGlobalHolder::getExternal(const char* log_dir, const HvLogOptions* logOptions)
{
    return instance(true, log_dir, logOptions).external;
}

HvServerGlobalHolder::HvServerGlobalHolder(bool create, const char* log_dir, const HvLogOptions& logOptions)
{
    if (!setUpLogger(log_dir, logOptions)) {
        std::fputs("\nERROR HALVO Server Logger initialization ERROR\n", stderr);
        HV_LOG(ERROR, "HvServerGlobalHolder::HvServerGlobalHolder") << "HALVO Server Initialization ERROR";
        return;
    }
    HV_LOG(INFO, "HvServerGlobalHolder::HvServerGlobalHolder") << "======= HALVO Server =======";
    HV_LOG(INFO, "HvServerGlobalHolder::HvServerGlobalHolder") << "HALVO Server Initialization...";

    // Before the application object is made, so that Qt's warning about its thread reaches the log.
    deferQtMessages();
    installQtRouting();
    qtRouted = true;
    qAppAvailable = HvQAppProvider::init();
    if (!qAppAvailable) {
        HV_LOG(ERROR, "HvServerGlobalHolder::HvServerGlobalHolder") << "- qApp: ERROR";
    } else {
        HV_LOG(INFO, "HvServerGlobalHolder::HvServerGlobalHolder") << "- qApp: OK";
        if (create) {
            external = createBridge(logOptions.traceMessages);
        }
        routedWorker.store(external);
        if (external != nullptr) {
            HV_LOG(INFO, "HvServerGlobalHolder::HvServerGlobalHolder") << "- global context: OK";
        } else {
            HV_LOG(ERROR, "HvServerGlobalHolder::HvServerGlobalHolder") << "- global context: ERROR";
        }
    }

    if (external != nullptr) {
        HV_LOG(INFO, "HvServerGlobalHolder::HvServerGlobalHolder") << "HALVO Server Initialization Completed";
    } else {
        HV_LOG(ERROR, "HvServerGlobalHolder::HvServerGlobalHolder") << "HALVO Server Initialization ERROR";
    }
    // After the fixed start-up lines, so that they stay as they are.
    logDeferredQtMessages();
    if (!logOptions.unusableLogDir.isNull()) {
        HV_LOG(WARNING, "HvServerGlobalHolder::HvServerGlobalHolder")
            << "Log directory cannot be created, \".\" used instead: \"" << hvLogEscaped(logOptions.unusableLogDir)
            << "\"";
    }
}

HvServerGlobalHolder::~HvServerGlobalHolder()
{
    cleanup_instance();
}

bool HvServerGlobalHolder::setUpLogger(const char* log_dir, const HvLogOptions& logOptions)
{
    // Before the first entry, so that the start-up lines obey it too.
    hvSetLogThreshold(logOptions.level);
    try {
        logger = new HvLogWorker(kLogFilePrefix, log_dir != nullptr ? log_dir : ".", kMaxLogFileSize,
            HvLogQueue::kDefaultMaxQueuedBytes, logOptions.maxFiles, logOptions.exitNotice);
        hvInstallLogWorker(logger);
    } catch (...) {
        logger = nullptr;
    }
    return logger != nullptr;
}

HvServerGlobalExternal* HvServerGlobalHolder::createBridge(bool tracing)
{
    HvServerGlobalExternal* bridge = nullptr;
    try {
        bridge = new HvServerGlobalExternal(tracing);
        if (bridge->startWorker()) {
            return bridge;
        }
    } catch (...) {
    }
    // A thread that missed its start-up is told not to create its worker; it may still be
    // starting, so it is only deleted once it has ended.
    if ((bridge != nullptr) && bridge->wait(0)) {
        delete bridge;
    }
    return nullptr;
}

void HvServerGlobalHolder::cleanup_instance()
{
    // Also at exit without hvs_cleanup: host threads still calling get their failure values.
    HvCallGate::close();
    if (external != nullptr) {
        HV_LOG(INFO, "HvServerGlobalHolder::cleanup_instance") << "HALVO Server Cleanup...";
        external->refuseCalls();
        if (HvCallGate::waitUntilEmpty(kCallsLeaveTimeout)) {
            delete external;
        } else {
            // They still use the bridge and its message records: those stay, the thread goes.
            HV_LOG(ERROR, "HvServerGlobalHolder::cleanup_instance")
                << "- host threads still inside the library: " << HvCallGate::callsInside();
            external->stopThread();
        }
        external = nullptr;
        HV_LOG(INFO, "HvServerGlobalHolder::cleanup_instance") << "HALVO Server Cleanup Completed";
    }
    if (qtRouted) {
        removeQtRouting();
        qtRouted = false;
    }
    // Also when the bridge never came up, so that the log file is closed with its footer.
    if (logger != nullptr) {
        hvInstallLogWorker(nullptr);
        delete logger;
        logger = nullptr;
    }
}
