#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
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
constexpr int kInitThreads = 4;
// Long enough for every init thread to be calling when clean-up begins.
constexpr auto kCallsBeforeCleanup = std::chrono::milliseconds(20);
// A start logs a line per version, so the worker takes from next to nothing to well past the time
// a caller spins before it sleeps, and its calls end on both sides of that moment.
constexpr int32_t kMostVersions = 300;
constexpr int kStartsAcrossTheSpin = 600;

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

// The worker signals a caller only when it may be asleep: a call that ends just as its caller
// stops spinning must still wake it, or the call never returns.
TEST(Bridge, CallsEndingAroundTheCallersSleepWakeIt)
{
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        std::vector<int32_t> versions(kMostVersions);
        for (int32_t v = 0; v < kMostVersions; ++v)
            versions[v] = v + 1;
        int wrong = 0;
        for (int i = 0; i < kStartsAcrossTheSpin; ++i) {
            if (hvs_start(i % kMostVersions + 1, versions.data()) != 0)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        hvs_cleanup();
    });
}

// hvs_init gets past the gate only while the context is there: a call that comes while clean-up
// tears it down must not read the bridge (ThreadSanitizer reports a read racing the clean-up).
TEST(Bridge, InitCallsRacingCleanupSucceedUntilItThenFail)
{
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        std::atomic<bool> cleanedUp { false };
        std::atomic<int> wrong { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < kInitThreads; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    const bool after = cleanedUp.load();
                    const int32_t result = hvs_init(box.iniPath.c_str());
                    if (result != -1 && (after || result != 0))
                        ++wrong;
                    if (after)
                        return;
                }
            });
        }
        std::this_thread::sleep_for(kCallsBeforeCleanup);
        hvs_cleanup();
        cleanedUp = true;
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}
