#include "hvqappprovider.h"

#include <QCoreApplication>

#include "hvlog.h"

namespace {

constexpr unsigned long kThreadStartTimeoutMs = 10000;

// QCoreApplication keeps a reference to its argument count for its whole life.
int appArgc = 0;

} // namespace

bool HvQAppProvider::init()
{
    if (QCoreApplication::instance() != nullptr) {
        HV_LOG(INFO, "HvQAppProvider::init") << "qApp already exists";
        return true;
    }
    HV_LOG(INFO, "HvQAppProvider::init") << "Creating qApp...";
    HvQAppProvider* provider = nullptr;
    try {
        provider = new HvQAppProvider();
    } catch (...) {
        return false;
    }
    QMutexLocker locker(&provider->lock);
    return provider->ready && (QCoreApplication::instance() != nullptr);
}

HvQAppProvider::HvQAppProvider()
    : QThread(nullptr)
{
    QMutexLocker locker(&lock);
    if (QCoreApplication::instance() != nullptr) {
        ready = true;
        return;
    }
    setObjectName(QStringLiteral("halvo-qapp"));
    start(QThread::InheritPriority);
    if (!readyCondition.wait(&lock, kThreadStartTimeoutMs)) {
        HV_LOG(ERROR, "HvQAppProvider::HvQAppProvider") << "qApp thread start failed";
        ready = false;
        started = true;
    }
}

HvQAppProvider::~HvQAppProvider() = default;

void HvQAppProvider::run()
{
    lock.lock();
    if ((QCoreApplication::instance() != nullptr) || ready || started) {
        lock.unlock();
        return;
    }
    started = true;
    try {
        new QCoreApplication(appArgc, nullptr);
    } catch (...) {
    }
    ready = QCoreApplication::instance() != nullptr;
    readyCondition.wakeAll();
    lock.unlock();
    if (ready) {
        QCoreApplication::exec();
    }
}
