#include <QTemporaryDir>

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hvlog.h"
#include "hvlogqueue.h"
#include "hvlogworker.h"
#include "logtestsupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// All of one size, so that a bound can be given in entries.
const std::string kEntries[] = { "INFO entry 0", "INFO entry 1", "INFO entry 2", "INFO entry 3", "INFO entry 4",
    "INFO entry 5", "INFO entry 6", "INFO entry 7", "INFO entry 8", "INFO entry 9", "INFO entry a", "INFO entry b",
    "INFO entry c", "INFO entry d" };
// Each text above is 12 characters long, and an entry takes up its length plus a fixed overhead. A
// bound of 4 * kSlot therefore holds exactly four of them, so a new text must keep that length.
constexpr std::size_t kSlot = 12 + HvLogQueue::kEntryOverhead;

// One step of a case: push an entry, or let the writer run until `text` is in the file.
struct Step
{
    bool letWriterRun;
    // The entry to push, or the text to wait for in the file.
    std::string text;
};

Step push(const std::string& text)
{
    return { false, text };
}

Step writerRunsUntil(const std::string& text)
{
    return { true, text };
}

// The entries of a log file without their timestamps.
std::vector<std::string> entriesOf(const std::string& path)
{
    static const std::regex entry(std::string(kTimestampPattern) + " (.*)");
    std::vector<std::string> entries;
    for (const std::string& line : splitLines(readFile(path))) {
        std::smatch match;
        // Only lines that begin with a timestamp and a space count, so the other lines of the file
        // are left out of the comparison.
        if (std::regex_match(line, match, entry)) {
            entries.push_back(match[1]);
        }
    }
    return entries;
}

// The drops that the reports among `entries` name.
uint64_t reportedDrops(const std::vector<std::string>& entries)
{
    static const std::regex report("WARNING ([0-9]+) entries dropped");
    uint64_t total = 0;
    for (const std::string& entry : entries) {
        std::smatch match;
        if (std::regex_match(entry, match, report)) {
            total += std::stoull(match[1]);
        }
    }
    return total;
}

// Polls for about five seconds, then gives up with false. The caller must have released the log
// lock, or the writer cannot take the entries that the text comes from.
bool fileContains(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 500; ++i) {
        if (readFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

// The pushes are made under the lock that the writer needs to take entries, so the queue holds
// exactly what the steps put in until a step lets the writer run.
TEST(HvLogOverflow, EntriesBeyondTheBoundAreDroppedAndReportedOnceWhereTheGapIs)
{
    const std::string* e = kEntries;
    const std::string longEntry = "INFO " + std::string(100, 'x');
    const std::string tooLong = "INFO " + std::string(1000, 'x');
    struct Case
    {
        const char* label;
        std::size_t maxQueuedBytes;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "a full queue drops what follows until the writer takes it; an exact fit is kept", 4 * kSlot,
            { push(e[0]), push(e[1]), push(e[2]), push(e[3]), push(e[4]), push(e[5]), writerRunsUntil(e[3]), push(e[6]),
                push(e[7]) },
            { e[0], e[1], e[2], e[3], "WARNING 2 entries dropped", e[6], e[7] } },
        { "an entry too long for the room left is dropped, a shorter one after it is kept", 6 * kSlot,
            { push(e[0]), push(e[1]), push(longEntry), push(e[2]), push(e[3]) },
            { e[0], e[1], "WARNING 1 entries dropped", e[2], e[3] } },
        { "an entry longer than the bound is dropped even from an empty queue", 4 * kSlot,
            { push(tooLong), push(e[0]) }, { "WARNING 1 entries dropped", e[0] } },
        { "the report needs room too: an entry that fits only without it is dropped and counted", 4 * kSlot,
            { push(e[0]), push(e[1]), push(e[2]), push(longEntry), push(e[3]), writerRunsUntil(e[2]), push(e[4]) },
            { e[0], e[1], e[2], "WARNING 2 entries dropped", e[4] } },
        { "drops still pending when the worker is deleted are reported last", 2 * kSlot,
            { push(e[0]), push(e[1]), push(e[2]), push(e[3]), push(e[4]), push(e[5]), push(e[6]), push(e[7]),
                push(e[8]), push(e[9]), push(e[10]), push(e[11]), push(e[12]), push(e[13]) },
            { e[0], e[1], "WARNING 12 entries dropped" } },
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        std::string path;
        const uint64_t droppedBefore = HvLogQueue::droppedInProcess();
        CaptureStderr();
        {
            HvLogWorker worker("halvo_server", dir.path().toStdString(), int64_t { 1 } << 30, c.maxQueuedBytes);
            path = worker.logFilePath();
            std::unique_lock<std::mutex> writerHeldBack(hvLogLock());
            for (const Step& step : c.steps) {
                if (step.letWriterRun) {
                    writerHeldBack.unlock();
                    EXPECT_TRUE(fileContains(path, step.text)) << c.label << ": " << step.text;
                    writerHeldBack.lock();
                } else {
                    worker.pushLocked(step.text);
                }
            }
        }
        GetCapturedStderr();
        EXPECT_EQ(entriesOf(path), c.expected) << c.label;
        // The process's total, which a host reads as a counter, grows by what the file reports.
        EXPECT_EQ(HvLogQueue::droppedInProcess() - droppedBefore, reportedDrops(c.expected)) << c.label;
    }
}

// A group goes into the queue under one lock, so the writer cannot take part of it: of a group
// larger than the room, exactly the entries that fit are kept, and each one left out counts.
TEST(HvLogOverflow, GroupIsBoundedAndCountedEntryByEntryAndKeepsItsOrder)
{
    const auto logGroup = [](int first, int count) {
        HvLogGroup group;
        for (int i = first; i < first + count; ++i) {
            HV_LOG_IN(group, INFO, "Sample::run") << kEntries[i].substr(5);
        }
    };
    QTemporaryDir dir;
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir.path().toStdString(), int64_t { 1 } << 30, 4 * kSlot);
        path = worker.logFilePath();
        hvInstallLogWorker(&worker);
        logGroup(0, 6);
        EXPECT_TRUE(fileContains(path, kEntries[3]));
        // The report of the gap comes before the group's first entry.
        logGroup(6, 2);
        EXPECT_TRUE(fileContains(path, kEntries[7]));
        logGroup(8, 6);
    }
    GetCapturedStderr();
    const std::vector<std::string> expected = { kEntries[0], kEntries[1], kEntries[2], kEntries[3],
        "WARNING 2 entries dropped", kEntries[6], kEntries[7], kEntries[8], kEntries[9], kEntries[10], kEntries[11],
        "WARNING 2 entries dropped" };
    EXPECT_EQ(entriesOf(path), expected);
}

TEST(HvLogOverflow, DefaultBoundKeepsALongBurstWhileTheWriterIsHeldBack)
{
    constexpr int kBurst = 100000;
    const std::string kEntry = "INFO - received line, bytes: 1234567";
    QTemporaryDir dir;
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir.path().toStdString(), int64_t { 1 } << 40);
        path = worker.logFilePath();
        // Held for the whole burst, so all 100,000 entries must fit in the queue at once: 3.6
        // million bytes of text plus the overhead of each entry.
        std::lock_guard<std::mutex> writerHeldBack(hvLogLock());
        for (int i = 0; i < kBurst; ++i) {
            worker.pushLocked(kEntry);
        }
    }
    GetCapturedStderr();
    const std::string content = readFile(path);
    std::size_t written = 0;
    for (std::size_t at = content.find(kEntry); at != std::string::npos; at = content.find(kEntry, at + 1)) {
        ++written;
    }
    EXPECT_EQ(written, static_cast<std::size_t>(kBurst));
    // A report of dropped entries would contain this word, so its absence shows that the bound was
    // not reached.
    EXPECT_EQ(content.find("dropped"), std::string::npos);
}
