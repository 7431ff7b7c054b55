#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"

namespace {

const int32_t kVersions[] = { 1 };
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 1000;
// Every tenth call is a start: its result (0) differs from the default a lost call keeps (-1),
// and each one leaves its trace in the log.
constexpr int kStartEvery = 10;

// One call, checked against the value only the worker writes; false when it came back wrong.
bool callOnce(int i)
{
    if (i % kStartEvery == 0)
        return hvs_start(1, kVersions) == 0;
    if (i % 2 == 1) {
        int32_t version = -1;
        return hvs_get_connection_state(&version) == 0 && version == 0;
    }
    return hvs_msgin_count() == 0;
}

} // namespace

TEST(Bridge, CallsFromManyThreadsAreAllServed)
{
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        ASSERT_EQ(hvs_start(1, kVersions), 0);

        std::atomic<int> served { 0 };
        std::atomic<int> wrong { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kCallsPerThread; ++i) {
                    if (!callOnce(i))
                        ++wrong;
                    ++served;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(served.load(), kThreads * kCallsPerThread);
        EXPECT_EQ(wrong.load(), 0);
        hvs_cleanup();
    });

    const std::vector<std::string> entries = box.logEntries();
    const std::ptrdiff_t starts = 1 + kThreads * (kCallsPerThread / kStartEvery);
    EXPECT_EQ(countOf(entries, "INFO command Start {"), starts);
    EXPECT_EQ(countOf(entries, "INFO } (command Start)"), starts);
    EXPECT_EQ(countOf(entries, "INFO (hvs_start() return 0)"), starts);
}
