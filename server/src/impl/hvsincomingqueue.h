#ifndef HVSINCOMINGQUEUE_H
#define HVSINCOMINGQUEUE_H

#include <QtGlobal>

#include <cstdint>
#include <deque>

#include "hvmsg.h"
#include "hvsconfig.h"

class HvQueueMonitor;

// The messages waiting for the host, first in first out: the requests in the order received and
// the link notices among them. The bounds count the messages and the bytes of the lines they came
// in; a notice is queued whatever they say, so that the host always learns how the link went.
// The queue outlives every connection: only the host's reads take messages out.
class HvIncomingQueue
{
public:
    void setBounds(int32_t maxMessages, qint64 maxBytes);
    // Where the size is published for hosts that wait for messages; publishes it at once.
    void setMonitor(HvQueueMonitor* monitor);

    int32_t size() const { return static_cast<int32_t>(messages.size()); }
    bool isEmpty() const { return messages.empty(); }
    // No further request may be taken. A request larger than the byte bound is still taken when
    // the queue is empty.
    bool isFull() const;
    // A line of `lineBytes` would not fit beside what is queued; an empty queue takes any line.
    bool wouldOverfill(qint64 lineBytes) const;

    // A request, counted with the size of its line; published with publish().
    void push(HvMsg&& msg, qint64 lineBytes);
    // A link notice: outside the bounds, and published at once.
    void pushNotice(HvMsg&& msg);
    // Moves the oldest message into `out` and publishes the new size; false when there is none.
    bool takeNext(HvMsg& out);
    void publish() const;

private:
    struct QueuedMsg
    {
        HvMsg msg;
        qint64 lineBytes;
    };

    std::deque<QueuedMsg> messages;
    qint64 queuedLineBytes = 0;
    int32_t maxQueuedMessages = static_cast<int32_t>(HvServerConfig::kDefaultMaxQueuedMessages);
    qint64 maxQueuedBytes = HvServerConfig::kDefaultMaxQueuedBytes;
    HvQueueMonitor* monitor = nullptr;
};

#endif
