// The log's dropped entries as hosts read them, through hvs_get_counter: a flood that outruns the
// writer cannot be made on demand through the C interface, so the queue is held here instead.
#include <QTemporaryDir>

#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>

#include "halvo_server.h"
#include "hvlog.h"
#include "hvlogqueue.h"
#include "hvlogworker.h"

TEST(LogDropsCounter, EveryEntryThatFindsTheQueueFullCountsOnce)
{
    constexpr int kPushes = 10;
    const std::string entry = "INFO entry 0";
    QTemporaryDir dir;
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LOG_ENTRIES_DROPPED), 0);
    {
        // Room for two entries; the writer held back, so the other eight are dropped.
        HvLogWorker worker("halvo_server", dir.path().toStdString(), int64_t { 1 } << 30,
            2 * (entry.size() + HvLogQueue::kEntryOverhead));
        std::lock_guard<std::mutex> writerHeldBack(hvLogLock());
        for (int i = 0; i < kPushes; ++i) {
            worker.pushLocked(entry);
        }
        EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LOG_ENTRIES_DROPPED), kPushes - 2);
    }
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LOG_ENTRIES_DROPPED), kPushes - 2) << "the report is no drop";
    EXPECT_EQ(hvs_get_last_error(), 0);
}
