/*
 * Keeps messages in arrival order with a running byte total beside them, so checking the bounds
 * needs no walk over the queue. A pushed request reaches the monitor when the caller publishes,
 * while notices and takes publish by themselves.
 */
#include "hvsincomingqueue.h"

#include <utility>

#include "hvsqueuemonitor.h"

void HvIncomingQueue::setBounds(int32_t maxMessages, qint64 maxBytes)
{
    maxQueuedMessages = maxMessages;
    maxQueuedBytes = maxBytes;
}

void HvIncomingQueue::setMonitor(HvQueueMonitor* queueMonitor)
{
    monitor = queueMonitor;
    publish();
}

bool HvIncomingQueue::isFull() const
{
    return messages.size() >= static_cast<size_t>(maxQueuedMessages)
        || (!messages.empty() && queuedLineBytes >= maxQueuedBytes);
}

bool HvIncomingQueue::wouldOverfill(qint64 lineBytes) const
{
    return !messages.empty() && queuedLineBytes + lineBytes > maxQueuedBytes;
}

void HvIncomingQueue::push(HvMsg&& msg, qint64 lineBytes)
{
    messages.push_back({ std::move(msg), lineBytes });
    queuedLineBytes += lineBytes;
}

void HvIncomingQueue::pushNotice(HvMsg&& msg)
{
    // Zero bytes keep a notice from using up the byte bound, though it still adds one to the count
    // that isFull() compares.
    push(std::move(msg), 0);
    publish();
}

bool HvIncomingQueue::takeNext(HvMsg& out)
{
    if (messages.empty()) {
        return false;
    }
    out = std::move(messages.front().msg);
    // Moving the message out leaves its entry at the front, so the byte count must be read before
    // pop_front().
    queuedLineBytes -= messages.front().lineBytes;
    messages.pop_front();
    publish();
    return true;
}

void HvIncomingQueue::publish() const
{
    if (monitor != nullptr) {
        monitor->publish(size());
    }
}
