/*
 * Checks that several threads logging at once lose, double or tear no entry. The threads write
 * numbered entries through the log macro, and an EntryTally then reads the output back, counting
 * each (thread, number) pair and rejecting unfamiliar lines. One test keeps a single worker
 * installed until the threads have joined. The other creates and destroys workers under the
 * running threads, so it must add up stderr and the log files.
 */
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hvlog.h"
#include "hvlogworker.h"
#include "logtestsupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
constexpr int kThreads = 4;
constexpr int kEntriesPerThread = 5000;
const std::string kTs = kTimestampPattern;
const std::string kNoLogger = "LOGGER NOT INITIALIZED: ";

void logEntries(int thread)
{
    for (int i = 0; i < kEntriesPerThread; ++i) {
        HV_LOG(INFO, "Sample::run") << "thread " << thread << " entry " << i;
    }
}

// How often each entry (thread, number) was seen; a line that is neither an entry nor one of
// the expected framing lines means two writes mixed.
class EntryTally
{
public:
    EntryTally()
        : seen(kThreads, std::vector<int>(kEntriesPerThread, 0))
        , next(kThreads, 0)
    {
    }

    void addFile(const std::string& content)
    {
        static const std::regex entry(kTs + " INFO thread ([0-9]+) entry ([0-9]+)");
        // The empty first alternative admits the blank lines around header and footer.
        static const std::regex framing("|(CREATED LOG FILE AT|LOG FILE SHUTDOWN AT): " + kTs + "|PROCESS ID: [0-9]+");
        for (const std::string& line : splitLines(content)) {
            std::smatch match;
            if (std::regex_match(line, match, entry)) {
                count(std::stoi(match[1]), std::stoi(match[2]));
                continue;
            }
            EXPECT_TRUE(std::regex_match(line, framing)) << line;
        }
    }

    // Entries logged while no worker is installed land here, without a timestamp, among the exit
    // lines of the destroyed workers.
    void addStderr(const std::string& content)
    {
        static const std::regex entry(kNoLogger + "INFO thread ([0-9]+) entry ([0-9]+)");
        static const std::regex framing("|Exiting, log location: .*");
        for (const std::string& line : splitLines(content)) {
            std::smatch match;
            if (std::regex_match(line, match, entry)) {
                count(std::stoi(match[1]), std::stoi(match[2]));
                continue;
            }
            EXPECT_TRUE(std::regex_match(line, framing)) << line;
        }
    }

    void expectEachOnce() const
    {
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kEntriesPerThread; ++i) {
                // ASSERT leaves at the first wrong count, so one fault does not print up to 20000
                // failures.
                ASSERT_EQ(seen[t][i], 1) << "thread " << t << " entry " << i;
            }
        }
    }

    bool inThreadOrder() const { return inOrder; }

private:
    // The range checks come first because both numbers index the vectors.
    void count(int thread, int number)
    {
        ASSERT_LT(thread, kThreads);
        ASSERT_LT(number, kEntriesPerThread);
        ++seen[thread][number];
        // Once false it stays false: after entry 4 the thread's next is 5, so reading 6 clears it
        // for good. This means something only for text read in the order it was written, such as a
        // single file.
        inOrder = inOrder && number == next[thread];
        next[thread] = number + 1;
    }

    std::vector<std::vector<int>> seen;
    std::vector<int> next;
    bool inOrder = true;
};

class HvLogThreadsTest : public testing::Test
{
protected:
    std::string dir() const { return tmp.path().toStdString(); }

    QTemporaryDir tmp;
};
} // namespace

TEST_F(HvLogThreadsTest, ConcurrentCallsWriteEveryEntryOnceWholeAndInThreadOrder)
{
    std::string path;
    CaptureStderr();
    {
        // With a limit of 2^40 bytes the 20000 short entries never cause a rotation, so one path
        // holds them all.
        HvLogWorker worker("halvo_server", dir(), int64_t { 1 } << 40);
        path = worker.logFilePath();
        hvInstallLogWorker(&worker);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(logEntries, t);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    GetCapturedStderr();
    EntryTally tally;
    tally.addFile(readFile(path));
    tally.expectEachOnce();
    EXPECT_TRUE(tally.inThreadOrder());
}

TEST_F(HvLogThreadsTest, CallsRacingInstallationAndDeletionLoseNothing)
{
    // Bounds the loop; entries logged after the last cycle go to stderr, which stays captured
    // until the threads have joined.
    constexpr int kMaxCycles = 10000;
    std::atomic<int> running { kThreads };
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &running] {
            logEntries(t);
            --running;
        });
    }
    for (int cycle = 0; cycle < kMaxCycles && running > 0; ++cycle) {
        HvLogWorker worker("halvo_server", dir(), int64_t { 1 } << 40);
        // The worker leaves scope still installed, so each cycle sets the threads' calls against
        // its destruction too.
        hvInstallLogWorker(&worker);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EntryTally tally;
    tally.addStderr(GetCapturedStderr());
    for (const std::string& file : logFilesIn(dir())) {
        tally.addFile(readFile(file));
    }
    tally.expectEachOnce();
}
