#ifndef HVQAPPPROVIDER_H
#define HVQAPPPROVIDER_H

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// Makes sure the process has a Qt application object. A host without one gets a
// QCoreApplication created and run in a thread of its own, so no host thread is taken over.
// Neither the provider nor that application object is ever destroyed.
class HvQAppProvider : public QThread
{
public:
    static bool init();

    HvQAppProvider();
    ~HvQAppProvider() override;

protected:
    void run() override;

private:
    bool ready = false;
    bool started = false;
    QMutex lock;
    QWaitCondition readyCondition;
};

#endif
