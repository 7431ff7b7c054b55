#ifndef HVSGLOBAL_H
#define HVSGLOBAL_H

#include <QMutex>
#include <QObject>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

#include "hvmsg.h"
#include "hvsqueuemonitor.h"

class HvLogWorker;
class HvServer;
class HvServerGlobalInternal;

// Caller-side half of the bridge: the worker thread itself. Every call that touches the server
// is posted to this thread and the caller blocks until it has run, one call at a time.
class HvServerGlobalExternal : public QThread
{
public:
    HvServerGlobalExternal();
    ~HvServerGlobalExternal() override;

    // Starts the thread and waits for its worker object; false when it did not come up in time.
    bool startWorker();

    void doExtCall(int funcIndex, void* data);
    void wakeExtCaller();

    int32_t hvs_start(int32_t versionCount, const int32_t* versionArray);
    void hvs_stop();

    HvMsg& incomingMsg() { return currentIncoming; }
    HvMsg& outgoingMsg() { return outgoing; }
    HvQueueMonitor& queueMonitor() { return monitor; }

protected:
    void run() override;

private:
    bool spinUntilCompleted() const;

    QMutex callLock { QMutex::Recursive };
    QWaitCondition completion;
    QMutex waitLock;
    HvServerGlobalInternal* worker = nullptr;
    // The current call has finished; written by the worker, read by the caller while it spins
    // and, under waitLock, before it sleeps (this also guards against spurious wake-ups).
    std::atomic<bool> callCompleted { false };
    // Guarded by waitLock: the thread has made its attempt to create the worker.
    bool startReported = false;
    // Guarded by waitLock: the creator gave up waiting, so a late thread must not create a worker.
    bool abandoned = false;
    HvMsg currentIncoming;
    HvMsg outgoing;
    HvQueueMonitor monitor;
};

// Worker-side half of the bridge: created inside the worker thread, owns the server.
class HvServerGlobalInternal : public QObject
{
    Q_OBJECT
public:
    explicit HvServerGlobalInternal(HvServerGlobalExternal* external);
    ~HvServerGlobalInternal() override;

    Q_INVOKABLE void processExtCall(int func_index, long long data_ptr_long_long_int);

    int32_t createServer(const char* iniPath);
    void deleteServer();

private:
    void runCall(int funcIndex, void* data);

    HvServerGlobalExternal* external;
    HvServer* server = nullptr;
};

// The process-wide context: log file, application object and bridge.
class HvServerGlobalHolder
{
public:
    static HvServerGlobalHolder& instance(bool create, const char* log_dir);
    static HvServerGlobalExternal* getExternal(const char* log_dir);

    HvServerGlobalHolder(bool create, const char* log_dir);
    ~HvServerGlobalHolder();
    HvServerGlobalHolder(const HvServerGlobalHolder&) = delete;
    HvServerGlobalHolder& operator=(const HvServerGlobalHolder&) = delete;

    void cleanup_instance();

private:
    bool setUpLogger(const char* log_dir);
    HvServerGlobalExternal* createBridge();

    HvServerGlobalExternal* external = nullptr;
    HvLogWorker* logger = nullptr;
    bool qAppAvailable = false;
};

#endif
