// The incoming queue without a server: its order, its two bounds, the notices that bypass them and
// the size that waiting hosts see.
#include <gtest/gtest.h>
#include <vector>

#include "hvsincomingqueue.h"
#include "hvsqueuemonitor.h"

namespace {

// Any message of the client's stands for a request here.
HvMsg request(int32_t id)
{
    HvMsg msg;
    msg.makeSignal(2, "r");
    msg.setId(id);
    return msg;
}

HvMsg linkNotice()
{
    HvMsg msg;
    msg.makeLink(2);
    return msg;
}

TEST(IncomingQueue, MessagesAndNoticesLeaveInTheOrderTheyCame)
{
    HvIncomingQueue queue;
    queue.pushNotice(linkNotice());
    queue.push(request(1), 10);
    queue.push(request(3), 10);
    HvMsg brk;
    brk.makeBreak(1, "Disconnected");
    queue.pushNotice(std::move(brk));
    ASSERT_EQ(4, queue.size());

    HvMsg out;
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_EQ(LNK, out.type());
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_EQ(1, out.id());
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_EQ(3, out.id());
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_EQ(BRK, out.type());
    EXPECT_EQ(QByteArray("Disconnected"), out.errText());

    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.takeNext(out));
    EXPECT_EQ(BRK, out.type()) << "an empty queue leaves the record alone";
}

TEST(IncomingQueue, BoundsCountMessagesAndTheBytesOfTheirLines)
{
    struct Case
    {
        const char* name;
        int32_t maxMessages;
        qint64 maxBytes;
        std::vector<qint64> lines;
        bool full;
        // The size of a next line, and whether it would not fit.
        qint64 nextLine;
        bool overfills;
    };
    const Case cases[] = {
        { "empty", 3, 100, {}, false, 1000, false },
        { "below both bounds, next line fits exactly", 3, 100, { 10, 10 }, false, 80, false },
        { "below both bounds, next line one byte over", 3, 100, { 10, 10 }, false, 81, true },
        { "message bound reached", 2, 100, { 1, 1 }, true, 1, false },
        { "byte bound reached exactly", 10, 20, { 10, 10 }, true, 0, false },
        { "one line larger than the byte bound, taken into the empty queue", 10, 5, { 1000 }, true, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HvIncomingQueue queue;
        queue.setBounds(c.maxMessages, c.maxBytes);
        int32_t id = 1;
        for (const qint64 bytes : c.lines)
            queue.push(request(id++), bytes);
        EXPECT_EQ(c.full, queue.isFull());
        EXPECT_EQ(c.overfills, queue.wouldOverfill(c.nextLine));
    }
}

TEST(IncomingQueue, TakingAMessageGivesBackItsPlaceAndItsBytes)
{
    HvIncomingQueue queue;
    queue.setBounds(2, 20);
    queue.push(request(1), 15);
    queue.push(request(3), 5);
    ASSERT_TRUE(queue.isFull());

    HvMsg out;
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_FALSE(queue.isFull());
    EXPECT_FALSE(queue.wouldOverfill(15));
    EXPECT_TRUE(queue.wouldOverfill(16));
}

TEST(IncomingQueue, NoticesAreQueuedPastBothBoundsAndCountNoBytes)
{
    HvIncomingQueue queue;
    queue.setBounds(1, 10);
    queue.push(request(1), 10);
    ASSERT_TRUE(queue.isFull());
    queue.pushNotice(linkNotice());
    EXPECT_EQ(2, queue.size());

    HvMsg out;
    ASSERT_TRUE(queue.takeNext(out));
    // The notice left takes the one place, but none of the bytes.
    EXPECT_TRUE(queue.isFull());
    EXPECT_FALSE(queue.wouldOverfill(10));
}

TEST(IncomingQueue, WaitingHostsSeeTheSizeAtEachPublication)
{
    HvQueueMonitor monitor;
    monitor.setServerPresent(true);
    HvIncomingQueue queue;
    queue.push(request(1), 1);
    queue.push(request(3), 1);
    EXPECT_EQ(0, monitor.wait(0));

    queue.setMonitor(&monitor);
    EXPECT_EQ(2, monitor.wait(0)) << "published as the monitor is set";
    queue.push(request(5), 1);
    EXPECT_EQ(2, monitor.wait(0)) << "a request waits for the end of the pass";
    queue.publish();
    EXPECT_EQ(3, monitor.wait(0));
    HvMsg out;
    ASSERT_TRUE(queue.takeNext(out));
    EXPECT_EQ(2, monitor.wait(0)) << "published as a message is taken";
    queue.pushNotice(linkNotice());
    EXPECT_EQ(3, monitor.wait(0)) << "a notice is published at once";
}

} // namespace
