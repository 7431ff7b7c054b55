#ifndef ENGINETHREAD_H
#define ENGINETHREAD_H

#include <QByteArray>
#include <QObject>
#include <QThread>

#include <memory>

#include "hvsimpl.h"

// Runs one HvServer on a thread with an event loop of its own, as the library's worker does,
// and carries calls to it as blocking queued calls, so a test can drive the engine without
// the C interface.
class EngineThread
{
public:
    EngineThread();
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // False when the configuration is refused.
    bool create(const QByteArray& iniPath);

    template <typename F> auto call(F&& body)
    {
        decltype(body(*server)) result {};
        QMetaObject::invokeMethod(
            anchor.get(), [&] { result = body(*server); }, Qt::BlockingQueuedConnection);
        return result;
    }

    // A host call as the library's bridge serves it: the call, then the receive loop resumed
    // with the lines it left for a waiting call.
    template <typename F> auto serve(F&& body)
    {
        return call([&](HvServer& s) {
            auto result = body(s);
            s.resumeReceiving();
            return result;
        });
    }

    // Deletes the server on its thread, as clean-up does; the destructor does it otherwise.
    void destroy();

private:
    QThread workerThread;
    std::unique_ptr<QObject> anchor;
    HvServer* server = nullptr;
};

#endif
