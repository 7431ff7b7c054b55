#ifndef HVSGLOBAL_H
#define HVSGLOBAL_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "hvlog.h"
#include "hvmsg.h"
#include "hvspin.h"
#include "hvspublishedstate.h"
#include "hvsqueuemonitor.h"

class HvLogWorker;
class HvServer;
class HvEventDispatcher;
class HvServerGlobalInternal;

// The host threads inside the exported functions. Clean-up closes the gate, so that no call
// gets in any more, and waits for those inside to leave before it deletes what they use.
class HvCallGate
{
public:
    // False once clean-up has begun: the call must return its failure value at once.
    static bool enter() noexcept
    {
        // Counted before the flag is read, and clean-up sets the flag before it counts (both
        // sequentially consistent): either the call sees the flag or clean-up sees the call.
        inside.fetch_add(1, std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_seq_cst)) {
            return true;
        }
        leave();
        return false;
    }
    static void leave() noexcept { inside.fetch_sub(1, std::memory_order_release); }

    // True for the one caller that closes it.
    static bool close() noexcept { return !closed.exchange(true, std::memory_order_seq_cst); }
    static bool isClosed() noexcept { return closed.load(std::memory_order_acquire); }
    // Whether every call left within `limit`.
    static bool waitUntilEmpty(std::chrono::milliseconds limit);
    static int callsInside() noexcept { return inside.load(std::memory_order_seq_cst); }

private:
    static inline std::atomic<int> inside { 0 };
    static inline std::atomic<bool> closed { false };
};

// Caller-side half of the bridge: the worker thread itself. Every call that touches the server
// is posted to this thread and the caller blocks until it has run, one call at a time.
class HvServerGlobalExternal : public QThread
{
public:
    // `tracing`: the log's trace switch, for the server that the worker creates.
    explicit HvServerGlobalExternal(bool tracing);
    ~HvServerGlobalExternal() override;

    // Starts the thread and waits for its worker object; false when it did not come up in time.
    bool startWorker();
    // Quits the thread and waits for it, terminating it if it does not end in time.
    void stopThread();

    void doExtCall(int funcIndex, void* data);
    void wakeExtCaller();
    // Worker side: true when the call of `data` is still wanted; it is then the worker's to run.
    bool claimCall(void* data);
    // Worker side: a host waits for a call that has not begun to run.
    bool callWaiting() const { return pendingCall.load(std::memory_order_relaxed) != nullptr; }

    // Clean-up begins: from now on only the calling thread's calls are carried. Other threads'
    // calls return with their defaults: at once when they come later, as soon as they get the
    // call lock when they wait for it, and at once when they wait for a call of theirs that has
    // not begun to run (one that runs is waited for). Waits in hvs_msgin_wait end with -1.
    void refuseCalls();

    // `error`, when given, receives the call's reason (an HVS_ERR_* code, 0 on success).
    int32_t hvs_start(int32_t versionCount, const int32_t* versionArray, int32_t* error = nullptr);
    void hvs_stop(int32_t* error = nullptr);

    HvMsg& incomingMsg() { return currentIncoming; }
    HvMsg& outgoingMsg() { return outgoing; }
    HvQueueMonitor& queueMonitor() { return monitor; }
    HvPublishedState& publishedState() { return published; }
    bool tracesMessages() const { return traceMessages; }

protected:
    void run() override;

private:
    // Answers the calls whose answer is published state on the caller's thread; false for the others.
    bool answerFromPublishedState(int funcIndex, void* data) const;
    void carryCall(int funcIndex, void* data);
    bool postCall(int funcIndex, void* data);
    // The worker dispatcher's direct handler: runs the pending call, if it is still wanted.
    static void runPendingCall(void* bridge);
    bool spinUntilCompleted() const;
    // Sleeps on the completion condition until the call of `data` has finished or was withdrawn.
    void sleepUntilCompleted(void* data);
    bool refusing() const;

    QMutex callLock { QMutex::Recursive };
    QWaitCondition completion;
    QMutex waitLock;
    HvServerGlobalInternal* worker = nullptr;
    // The caller's line, which the worker reads while it reads the socket and writes once a call,
    // when it claims it. The record of the call posted last, until the worker claims it or its
    // caller withdraws it.
    alignas(kHvCacheLine) std::atomic<void*> pendingCall { nullptr };
    // The call index of `pendingCall`, written before it.
    std::atomic<int> pendingFunc { 0 };
    // The caller stopped spinning and may sleep on the completion condition; set under waitLock.
    std::atomic<bool> callerAsleep { false };
    // The line the caller spins on, written by the worker once per call: the current call has
    // finished. Read by the caller while it spins and, under waitLock, before it sleeps (this also
    // guards against spurious wake-ups).
    alignas(kHvCacheLine) std::atomic<bool> callCompleted { false };
    // The worker's own dispatcher, which runs calls without Qt's posted events; null when the
    // thread had to fall back to Qt's default one. Written before the thread starts.
    alignas(kHvCacheLine) HvEventDispatcher* directDispatcher = nullptr;
    // Set once by refuseCalls(); `closer` is written before it.
    std::atomic<bool> closing { false };
    Qt::HANDLE closer = nullptr;
    // Guarded by waitLock: the thread has made its attempt to create the worker.
    bool startReported = false;
    // Guarded by waitLock: the creator gave up waiting, so a late thread must not create a worker.
    bool abandoned = false;
    // Set with the log, by the first call of the process; fixed for the life of the bridge.
    const bool traceMessages;
    HvMsg currentIncoming;
    HvMsg outgoing;
    HvQueueMonitor monitor;
    HvPublishedState published;
};

// Worker-side half of the bridge: created inside the worker thread, owns the server.
class HvServerGlobalInternal : public QObject
{
    Q_OBJECT
public:
    explicit HvServerGlobalInternal(HvServerGlobalExternal* external);
    ~HvServerGlobalInternal() override;

    Q_INVOKABLE void processExtCall(int func_index, long long data_ptr_long_long_int);
    // Claims the call of `data`, runs it and wakes its caller.
    void serveExtCall(int funcIndex, void* data);

    // `error`: the reason when it fails (an HVS_ERR_* code), else 0.
    int32_t createServer(const char* iniPath, int32_t* error);
    void deleteServer();

private:
    void runCall(int funcIndex, void* data);

    HvServerGlobalExternal* external;
    HvServer* server = nullptr;
};

// The log settings that hvs_init reads for the log's creation; the defaults otherwise.
struct HvLogOptions
{
    // "log/max_files": how many files of the log's prefix stay at rotation; 0 keeps all.
    int64_t maxFiles = 0;
    // "log/exit_notice": the "Exiting, log location" line on stderr when the log closes.
    bool exitNotice = true;
    // "log/trace_messages": the server's (i), (o) and socket-event lines.
    bool traceMessages = true;
    // "log/level": the lowest level of the entries written.
    HvLogLevel level = HvLogLevel::Info;
    // "log/log_dir" as configured when it could not be created and "." is used instead.
    QByteArray unusableLogDir;
};

// The process-wide context: log file, application object and bridge.
class HvServerGlobalHolder
{
public:
    // `logOptions`, like `log_dir`, counts only on the call that constructs the holder.
    static HvServerGlobalHolder& instance(bool create, const char* log_dir, const HvLogOptions* logOptions = nullptr);
    static HvServerGlobalExternal* getExternal(const char* log_dir, const HvLogOptions* logOptions = nullptr);

    HvServerGlobalHolder(bool create, const char* log_dir, const HvLogOptions& logOptions = HvLogOptions());
    ~HvServerGlobalHolder();
    HvServerGlobalHolder(const HvServerGlobalHolder&) = delete;
    HvServerGlobalHolder& operator=(const HvServerGlobalHolder&) = delete;

    void cleanup_instance();

private:
    bool setUpLogger(const char* log_dir, const HvLogOptions& logOptions);
    HvServerGlobalExternal* createBridge(bool tracing);

    HvServerGlobalExternal* external = nullptr;
    HvLogWorker* logger = nullptr;
    bool qAppAvailable = false;
    // Qt's messages are routed into the log (installed after the application object).
    bool qtRouted = false;
};

#endif
