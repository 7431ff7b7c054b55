#include "enginethread.h"

EngineThread::EngineThread()
    : m_anchor(std::make_unique<QObject>())
{
    m_anchor->moveToThread(&m_thread);
    m_thread.start();
}

EngineThread::~EngineThread()
{
    // The server's sockets and timers belong to the thread: they must die there.
    QMetaObject::invokeMethod(m_anchor.get(), [this] {
        delete m_server;
        m_server = nullptr;
    }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool EngineThread::create(const QByteArray& iniPath)
{
    bool created = false;
    QMetaObject::invokeMethod(m_anchor.get(), [&] {
        try {
            m_server = new HvServer(iniPath.constData(), nullptr);
            created = true;
        } catch (...) {
        }
    }, Qt::BlockingQueuedConnection);
    return created;
}
