// Preloaded into the ThreadSanitizer test runs (scripts/tsan-tests.sh): tells ThreadSanitizer about
// the Qt synchronisation that our code relies on. QtCore is not instrumented, and in Qt 5
// QMutex::lock()/unlock(), QWaitCondition::wait(), the hand-off of a queued or blocking
// QMetaObject::invokeMethod and the end of a QThread that QThread::wait() waits for are all
// out-of-line QtCore code working on futexes. ThreadSanitizer sees none of them synchronise and
// reports every field that a QMutex guards, every argument of a queued call and every object that a
// joined QThread used as a data race. The definitions below take the place of those exported
// functions when instrumented code calls them, report each lock, unlock and hand-off through
// ThreadSanitizer's annotation interface, and call QtCore's own implementation. Calls made inside
// QtCore stay bound to QtCore and are not affected.
//
// The annotation functions are weak: in a process without the ThreadSanitizer runtime (ctest
// itself, a shell) the definitions only forward to QtCore.
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));
int __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags) __attribute__((weak));
}

namespace {

// Flags of the annotation interface (sanitizer/tsan_interface.h).
constexpr unsigned kWriteReentrant = 1 << 2;
constexpr unsigned kTryLock = 1 << 4;
constexpr unsigned kTryLockFailed = 1 << 5;

// Addresses that stand for the three hand-offs of an object; ThreadSanitizer only uses them as keys.
void* callPosted(QObject* receiver)
{
    return receiver;
}

void* callDone(QObject* receiver)
{
    return reinterpret_cast<char*>(receiver) + 1;
}

void* threadEnded(QThread* thread)
{
    return reinterpret_cast<char*>(thread) + 2;
}

void release(void* key)
{
    if (__tsan_release)
        __tsan_release(key);
}

void acquire(void* key)
{
    if (__tsan_acquire)
        __tsan_acquire(key);
}

// A slot object that reports the hand-offs of the call it carries (see invokeMethodImpl below).
class SyncedSlot : public QtPrivate::QSlotObjectBase
{
public:
    SyncedSlot(QtPrivate::QSlotObjectBase* wrapped, QObject* target)
        : QSlotObjectBase(&SyncedSlot::impl)
        , slot(wrapped)
        , receiver(target)
    {
    }

private:
    static void impl(int which, QSlotObjectBase* base, QObject* callReceiver, void** args, bool* ret)
    {
        auto* self = static_cast<SyncedSlot*>(base);
        switch (which) {
        case Call:
            acquire(callPosted(self->receiver));
            self->slot->call(callReceiver, args);
            release(callDone(self->receiver));
            break;
        case Compare:
            *ret = false;
            break;
        case Destroy:
            acquire(callDone(self->receiver));
            self->slot->destroyIfLastRef();
            delete self;
            break;
        }
    }

    QtPrivate::QSlotObjectBase* slot;
    QObject* receiver;
};

bool annotating()
{
    return __tsan_mutex_pre_lock != nullptr;
}

template <typename Function> Function qtFunction(const char* name)
{
    void* function = dlvsym(RTLD_NEXT, name, "Qt_5");
    if (!function) {
        std::fprintf(stderr, "tsan-qt-sync: %s not found in QtCore\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(function);
}

// QMutex(QMutex::Recursive) may be locked again by its owner.
unsigned flagsOf(QMutex* mutex)
{
    static const auto isRecursive = qtFunction<bool (*)(QMutex*)>("_ZN11QBasicMutex11isRecursiveEv");
    return isRecursive(mutex) ? kWriteReentrant : 0;
}

void annotateLocked(QMutex* mutex, unsigned extraFlags = 0)
{
    if (annotating())
        __tsan_mutex_post_lock(mutex, flagsOf(mutex) | extraFlags, 0);
}

void annotateLocking(QMutex* mutex, unsigned extraFlags = 0)
{
    if (annotating())
        __tsan_mutex_pre_lock(mutex, flagsOf(mutex) | extraFlags);
}

void annotateUnlocking(QMutex* mutex)
{
    if (annotating())
        __tsan_mutex_pre_unlock(mutex, flagsOf(mutex));
}

void annotateUnlocked(QMutex* mutex)
{
    if (annotating())
        __tsan_mutex_post_unlock(mutex, flagsOf(mutex));
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    annotateLocking(this);
    real(this);
    annotateLocked(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    annotateLocking(this, kTryLock);
    const bool locked = real(this, timeout);
    annotateLocked(this, kTryLock | (locked ? 0 : kTryLockFailed));
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    annotateUnlocking(this);
    real(this);
    annotateUnlocked(this);
}

// QtCore unlocks the mutex while it sleeps and locks it again before it returns; the mutex stays
// held by this thread until then, so announcing the unlock early is safe.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    static const auto real = qtFunction<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    annotateUnlocking(lockedMutex);
    annotateUnlocked(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    annotateLocking(lockedMutex);
    annotateLocked(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    static const auto real =
        qtFunction<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    annotateUnlocking(lockedMutex);
    annotateUnlocked(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    annotateLocking(lockedMutex);
    annotateLocked(lockedMutex);
    return woken;
}

// A queued invocation is posted to the receiver's thread through QtCore's event queue: what the
// poster did before the call happens before the receiver runs it (QObject::event below), and a
// blocking caller goes on only after the receiver has run it.
bool QMetaObject::invokeMethod(QObject* obj, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
    QGenericArgument val0, QGenericArgument val1, QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
    QGenericArgument val5, QGenericArgument val6, QGenericArgument val7, QGenericArgument val8, QGenericArgument val9)
{
    using InvokeMethod = bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
        QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
        QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto real =
        qtFunction<InvokeMethod>("_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgum"
                                 "ent16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    release(callPosted(obj));
    const bool invoked = real(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (type == Qt::BlockingQueuedConnection)
        acquire(callDone(obj));
    return invoked;
}

// The same for a functor or member-function pointer (the templates of QMetaObject::invokeMethod).
// Their receiver may be a plain QObject, whose event() stays inside QtCore, so the slot object itself
// is wrapped: it runs the call between the two hand-offs, and it destroys the functor only after
// the call has run, wherever its last reference goes.
bool QMetaObject::invokeMethodImpl(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    using InvokeMethodImpl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto real = qtFunction<InvokeMethodImpl>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    auto* synced = new SyncedSlot(slot, object);
    release(callPosted(object));
    const bool invoked = real(object, synced, type, ret);
    if (type == Qt::BlockingQueuedConnection)
        acquire(callDone(object));
    return invoked;
}

// Reached through the vtables of our QObject classes that do not handle events themselves.
bool QObject::event(QEvent* event)
{
    static const auto real = qtFunction<bool (*)(QObject*, QEvent*)>("_ZN7QObject5eventEP6QEvent");
    const bool metaCall = event->type() == QEvent::MetaCall;
    if (metaCall)
        acquire(callPosted(this));
    const bool handled = real(this, event);
    if (metaCall)
        release(callDone(this));
    return handled;
}

// A thread announces its end from inside the thread, before QThread::wait() can return: finished()
// is emitted there, and a direct connection runs in that thread.
void QThread::start(Priority priority)
{
    static const auto real = qtFunction<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    static const char* const kConnected = "_tsan_qt_sync_connected";
    if (!property(kConnected).isValid()) {
        setProperty(kConnected, true);
        QThread* thread = this;
        QObject::connect(
            this, &QThread::finished, this, [thread] { release(threadEnded(thread)); }, Qt::DirectConnection);
    }
    real(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto real = qtFunction<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        acquire(threadEnded(this));
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static const auto real = qtFunction<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        acquire(threadEnded(this));
    return ended;
}
