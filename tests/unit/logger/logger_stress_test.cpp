// The logger under eight threads writing 100,000 entries each into a small rotating file: every
// entry must be in the files exactly once, whole, in each thread's order, and the files must
// rotate exactly when they are due. Flooding a small queue, every entry must be in the files at
// most once or counted in a report of dropped entries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvlog.h"
#include "hvlogqueue.h"
#include "hvlogworker.h"
#include "hvtesttempdir.h"

namespace {

constexpr int kThreads = 8;
constexpr int kEntriesPerThread = 100000;
constexpr int64_t kMaxFileSize = 1024 * 1024;
// Pauses between bursts spread the run over several seconds; a file can only rotate once the
// second of its name has passed.
constexpr int kBurst = 1000;
constexpr auto kBurstPause = std::chrono::milliseconds(30);
const std::string kPrefix = "stress";
const std::string kHeader = "\n\nCREATED LOG FILE AT: ";
const std::string kFooter = "\n\nLOG FILE SHUTDOWN AT: ";
const std::string kRotated = " \n\nLOG ROTATED\nPrevious log file name: ";
// "2024-01-31 23:59:59+0100"
constexpr std::size_t kTimestampSize = 24;

void writeEntries(int thread, bool paused)
{
    for (int n = 0; n < kEntriesPerThread; ++n) {
        HV_LOG(INFO, "Test::run") << "t" << thread << " n" << n;
        if (paused && (n + 1) % kBurst == 0)
            std::this_thread::sleep_for(kBurstPause);
    }
}

void runWorker(const std::string& dir, std::size_t maxQueuedBytes, bool paused)
{
    HvLogWorker worker(kPrefix, dir, kMaxFileSize, maxQueuedBytes);
    hvInstallLogWorker(&worker);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(writeEntries, t, paused);
    for (std::thread& thread : threads)
        thread.join();
}

std::time_t localSecond(const std::string& text, const char* format)
{
    std::tm fields {};
    std::istringstream in(text);
    in >> std::get_time(&fields, format);
    fields.tm_isdst = -1;
    return in.fail() ? -1 : std::mktime(&fields);
}

std::time_t secondOfEntry(const std::string& line)
{
    return localSecond(line.substr(0, 19), "%Y-%m-%d %H:%M:%S");
}

// The second in a file's name, "stress.20240131-235959.log".
std::time_t secondOfName(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return localSecond(name.substr(kPrefix.size() + 1, 15), "%Y%m%d-%H%M%S");
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Reads "<timestamp> INFO t<thread> n<number>"; false for anything else.
bool parseEntry(const std::string& line, int* thread, int* number)
{
    if (line.size() <= kTimestampSize + 1 || line[kTimestampSize] != ' ')
        return false;
    char tail = 0;
    return std::sscanf(line.c_str() + kTimestampSize + 1, "INFO t%d n%d%c", thread, number, &tail) == 2;
}

// Reads "<timestamp> WARNING <count> entries dropped"; false for anything else.
bool parseReport(const std::string& line, unsigned long long* count)
{
    if (line.size() <= kTimestampSize + 1 || line[kTimestampSize] != ' ')
        return false;
    int end = 0;
    return std::sscanf(line.c_str() + kTimestampSize + 1, "WARNING %llu entries dropped%n", count, &end) == 1
        && kTimestampSize + 1 + end == line.size();
}

class LogFiles
{
public:
    LogFiles(const std::string& dir, bool dropsAllowed)
        : allowDrops(dropsAllowed)
        , seen(kThreads, std::vector<int>(kEntriesPerThread, 0))
        , next(kThreads, 0)
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            filePaths.push_back(entry.path().string());
        std::sort(filePaths.begin(), filePaths.end());
    }

    const std::vector<std::string>& paths() const { return filePaths; }
    unsigned long long reported() const { return reportedDrops; }

    void check()
    {
        for (std::size_t i = 0; i < filePaths.size(); ++i) {
            SCOPED_TRACE(filePaths[i]);
            checkFile(i);
        }
        unsigned long long written = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (int n = 0; n < kEntriesPerThread; ++n) {
                if (allowDrops) {
                    ASSERT_GE(1, seen[t][n]) << "entry t" << t << " n" << n;
                } else {
                    ASSERT_EQ(1, seen[t][n]) << "entry t" << t << " n" << n;
                }
                written += seen[t][n];
            }
        }
        EXPECT_EQ(written + reportedDrops, static_cast<unsigned long long>(kThreads) * kEntriesPerThread)
            << "entries lost without a report, or reported but written";
    }

private:
    // A file is its opening (header or rotation note), entries, and in the last one the footer.
    void checkFile(std::size_t index)
    {
        std::string body = contentOf(filePaths[index]);
        const bool last = index + 1 == filePaths.size();
        if (!last) {
            EXPECT_GT(int64_t(body.size()), kMaxFileSize) << "rotated before the file was full";
        } else {
            const std::size_t footer = body.rfind(kFooter);
            ASSERT_NE(std::string::npos, footer) << "no footer";
            body.resize(footer);
        }
        std::size_t offset = openingSize(index, body);
        ASSERT_NE(std::string::npos, offset) << "unexpected opening";
        const std::time_t named = secondOfName(filePaths[index]);
        std::size_t lineStart = offset;
        while (lineStart < body.size()) {
            ASSERT_EQ('\n', body[lineStart]);
            const std::size_t end = std::min(body.find('\n', lineStart + 1), body.size());
            const std::string line = body.substr(lineStart + 1, end - lineStart - 1);
            int thread = -1;
            int number = -1;
            unsigned long long dropped = 0;
            if (parseReport(line, &dropped)) {
                ASSERT_TRUE(allowDrops) << line;
                // A report is queued only with the entry after the gap, or last of all.
                EXPECT_FALSE(reportPending) << "two reports in a row: " << line;
                EXPECT_LT(0u, dropped) << line;
                reportedDrops += dropped;
                reportPending = true;
            } else {
                ASSERT_TRUE(parseEntry(line, &thread, &number) && thread >= 0 && thread < kThreads && number >= 0
                    && number < kEntriesPerThread)
                    << "not one whole entry: " << line;
                ++seen[thread][number];
                if (allowDrops) {
                    EXPECT_LE(next[thread], number) << "thread " << thread << " out of order";
                } else {
                    EXPECT_EQ(next[thread], number) << "thread " << thread << " out of order";
                }
                next[thread] = number + 1;
                reportPending = false;
            }
            // Past the maximum the file may only go on within the second of its name (the time
            // stamp of its final entry may be taken just after that second).
            if (int64_t(lineStart) > kMaxFileSize && end != body.size()) {
                ASSERT_EQ(named, secondOfEntry(line)) << "a rotation was due before: " << line;
            }
            lineStart = end;
        }
    }

    // Size of the header of the first file or the rotation note of a later one; npos if neither.
    std::size_t openingSize(std::size_t index, const std::string& body) const
    {
        if (index == 0) {
            // The time stamp's line, then the process id's.
            const std::size_t stampEnd = body.find('\n', kHeader.size());
            const std::size_t headerEnd = body.find('\n', stampEnd + 1);
            return startsWith(body, kHeader) && headerEnd != std::string::npos ? headerEnd + 1 : std::string::npos;
        }
        const std::size_t noteStart = 1 + kTimestampSize;
        const std::string note = kRotated + filePaths[index - 1] + "\n";
        if (body.size() < noteStart || body.compare(noteStart, note.size(), note) != 0)
            return std::string::npos;
        return noteStart + note.size();
    }

    bool allowDrops;
    std::vector<std::string> filePaths;
    std::vector<std::vector<int>> seen;
    std::vector<int> next;
    unsigned long long reportedDrops = 0;
    bool reportPending = false;
};

} // namespace

TEST(LoggerStress, EightThreadsEveryEntryOnceWholeAndRotatedWhenDue)
{
    hvtest::TempDir dir;
    runWorker(dir.path(), HvLogQueue::kDefaultMaxQueuedBytes, true);
    LogFiles files(dir.path(), false);
    std::cout << "[ figures  ] " << kThreads * kEntriesPerThread << " entries in " << files.paths().size() << " files"
              << std::endl;
    EXPECT_GE(files.paths().size(), 3u) << "the run spans seconds and megabytes: it must have rotated";
    files.check();
}

TEST(LoggerStress, EightThreadsFloodingASmallQueueLoseNothingUnreported)
{
    // About a hundred entries: the writer's pause between batches is enough to fill it.
    constexpr std::size_t kMaxQueuedBytes = 4096;
    hvtest::TempDir dir;
    runWorker(dir.path(), kMaxQueuedBytes, false);
    LogFiles files(dir.path(), true);
    files.check();
    std::cout << "[ figures  ] " << files.reported() << " of " << kThreads * kEntriesPerThread
              << " entries dropped and reported" << std::endl;
    EXPECT_LT(0u, files.reported()) << "the queue never overflowed: the test shows nothing";
}
