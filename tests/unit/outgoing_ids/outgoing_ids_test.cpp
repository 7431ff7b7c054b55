// The ids of outgoing messages and their delivery through the client's ACKs, without a server.
#include <gtest/gtest.h>
#include <vector>

#include "hvsoutgoingids.h"

namespace {

TEST(OutgoingIds, IdsAreEvenFromTwoAndWrapAfterTheLargest)
{
    HvOutgoingIds ids;
    EXPECT_EQ(2, ids.stampNext());
    EXPECT_EQ(4, ids.stampNext());
    EXPECT_EQ(6, ids.stampNext());

    // The counter holds the last id given out, so the next stamp is the largest id itself and the
    // one after it wraps to 2.
    ids.setCounter(HvOutgoingIds::kLargestMsgId - 2);
    EXPECT_EQ(HvOutgoingIds::kLargestMsgId, ids.stampNext());
    EXPECT_EQ(2, ids.stampNext());
    EXPECT_EQ(4, ids.stampNext());
}

TEST(OutgoingIds, CounterOutsideTheEvenRangeRestartsAtTwo)
{
    struct Case
    {
        int32_t counter;
        int32_t next;
    };
    // Zero, odd and negative counters restart at 2, as does 2147483646, the largest even int32_t,
    // which has no even successor. 2147483644 is the last counter that still advances. The
    // smallest int32_t is written as a subtraction because 2147483648 does not fit an int.
    const Case cases[] = {
        { 0, 2 },
        { 1, 2 },
        { -2, 2 },
        { -2147483647 - 1, 2 },
        { 2147483646, 2 },
        { 2147483647, 2 },
        { 2147483644, 2147483646 },
        { 2, 4 },
        { 1000, 1002 },
    };
    for (const Case& c : cases) {
        HvOutgoingIds ids;
        ids.setCounter(c.counter);
        EXPECT_EQ(c.next, ids.stampNext()) << "counter " << c.counter;
    }
}

// Acknowledgements are not accumulated: after 4 and then 2, the last one received is 2 while the
// last id sent is 4, so the record counts as undelivered again.
TEST(OutgoingIds, OnlyTheLastAckReceivedCountsAgainstTheLastIdSent)
{
    struct Case
    {
        const char* name;
        std::vector<int32_t> acks;
        bool undelivered;
    };
    // Ids 2 and 4 sent, then these ACKs in this order.
    const Case cases[] = {
        { "no ACK", {}, true },
        { "ACK of 2 only", { 2 }, true },
        { "ACKs of 2 then 4", { 2, 4 }, false },
        { "ACKs of 4 then 2", { 4, 2 }, true },
        { "ACK of 4 alone", { 4 }, false },
        { "ACK of an id never sent", { 9 }, true },
    };
    for (const Case& c : cases) {
        HvOutgoingIds ids;
        // Stamping and marking as sent are separate steps; only the second makes an id one to wait
        // for.
        ids.markSent(ids.stampNext());
        ids.markSent(ids.stampNext());
        for (const int32_t ack : c.acks)
            ids.acknowledge(ack);
        EXPECT_EQ(c.undelivered, ids.hasUndelivered()) << c.name;
    }
}

TEST(OutgoingIds, AnIdStampedButNeverSentIsNotAwaited)
{
    HvOutgoingIds ids;
    EXPECT_FALSE(ids.hasUndelivered()) << "before any message";
    ids.markSent(ids.stampNext());
    ids.acknowledge(2);
    // A message refused after its stamp (wrong version, failed write) uses up its id only.
    EXPECT_EQ(4, ids.stampNext());
    // The last id sent is still 2, which was acknowledged, although 4 has been stamped since.
    EXPECT_FALSE(ids.hasUndelivered());
    // The unsent 4 is not given out again.
    EXPECT_EQ(6, ids.stampNext());
}

} // namespace
