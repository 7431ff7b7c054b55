/*
 * Keeps a server on a worker thread by running its creation and deletion there, through an anchor
 * object moved to that thread. The caller blocks until each is done.
 */
#include "enginethread.h"

EngineThread::EngineThread()
    : anchor(std::make_unique<QObject>())
{
    anchor->moveToThread(&workerThread);
    workerThread.start();
}

EngineThread::~EngineThread()
{
    // Before quit(): the blocking call needs the thread's event loop still running to serve it.
    destroy();
    workerThread.quit();
    workerThread.wait();
}

void EngineThread::destroy()
{
    // The server's sockets and timers belong to the thread: they must die there.
    QMetaObject::invokeMethod(
        anchor.get(),
        [this] {
            delete server;
            server = nullptr;
        },
        Qt::BlockingQueuedConnection);
}

bool EngineThread::create(const QByteArray& iniPath)
{
    bool created = false;
    QMetaObject::invokeMethod(
        anchor.get(),
        [&] {
            try {
                server = new HvServer(iniPath.constData(), nullptr);
                created = true;
            } catch (...) {
            }
        },
        Qt::BlockingQueuedConnection);
    return created;
}
