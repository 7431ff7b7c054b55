#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "hvlog.h"
#include "hvlogworker.h"
#include "logtestsupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
const std::string kTs = kTimestampPattern;
constexpr int64_t kMaxFileSize = 200;
// Line end, timestamp ("2024-01-02 03:04:05+0100") and space written before each entry.
constexpr std::size_t kEntryOverhead = 1 + 24 + 1;

class HvLogRotationTest : public testing::Test
{
protected:
    std::string dir() const { return tmp.path().toStdString(); }

    QTemporaryDir tmp;
};

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}
} // namespace

// The writer writes what it takes from the queue in one go, so the rotation must fall on the same
// entry whether the entries come one by one or all in one batch.
TEST_F(HvLogRotationTest, FileAtExactlyTheMaximumIsKeptAndTheNextEntryRotates)
{
    for (const bool oneBatch : { false, true }) {
        const std::string folder = dir() + (oneBatch ? "/one_batch" : "/one_by_one");
        std::filesystem::create_directory(folder);
        std::string firstPath;
        std::string filling;
        CaptureStderr();
        {
            HvLogWorker worker("halvo_server", folder, kMaxFileSize);
            firstPath = worker.logFilePath();
            const std::size_t headerSize = readFile(firstPath).size();
            filling = "INFO " + std::string(kMaxFileSize - headerSize - kEntryOverhead - 5, 'x');
            // Held, the lock keeps the writer from taking any entry before the worker ends.
            std::unique_lock<std::mutex> writerHeldBack(hvLogLock(), std::defer_lock);
            if (oneBatch) {
                writerHeldBack.lock();
            }
            const auto push = [&worker, oneBatch](const std::string& entry) {
                oneBatch ? worker.pushLocked(entry) : worker.push(entry);
            };
            push(filling);
            // A file is never rotated into its own name, so make a new name possible before the
            // entries that meet the size checks.
            waitForNextSecond();
            push("INFO at maximum");
            push("INFO past maximum");
        }
        const std::string report = GetCapturedStderr();
        const std::string label = oneBatch ? "in one batch" : "one by one";

        const auto files = logFilesIn(folder);
        ASSERT_EQ(files.size(), 2u) << label;
        EXPECT_EQ(files[0], firstPath);
        const std::string first = readFile(files[0]);
        EXPECT_TRUE(std::regex_match(first,
            std::regex("\n\nCREATED LOG FILE AT: " + kTs + "\nPROCESS ID: [0-9]+\n" + "\n" + kTs + " " + filling + "\n"
                + kTs + " INFO at maximum")))
            << label << ": " << first;
        const std::string second = readFile(files[1]);
        EXPECT_TRUE(std::regex_match(second,
            std::regex("\n" + kTs + " \n\nLOG ROTATED\nPrevious log file name: " + escapeRegex(firstPath) + "\n" + "\n"
                + kTs + " INFO past maximum" + "\n\nLOG FILE SHUTDOWN AT: " + kTs + "\n")))
            << label << ": " << second;
        EXPECT_EQ(report, "\nExiting, log location: " + files[1] + "\n") << label;
    }
}

TEST_F(HvLogRotationTest, FileIsNotReopenedUnderItsOwnNameWithinOneSecond)
{
    constexpr int kEntries = 3;
    CaptureStderr();
    {
        // With a limit of 1 the header alone is too large, so each push is due for a rotation, yet
        // a new name exists only once the clock ticks. A tick may fall between the pushes, so the
        // number of files is left open. What must hold is that no file names itself as its
        // predecessor and that the three entries add up across the files.
        HvLogWorker worker("halvo_server", dir(), 1);
        for (int i = 0; i < kEntries; ++i) {
            worker.push("INFO entry " + std::to_string(i));
        }
    }
    GetCapturedStderr();
    int entries = 0;
    for (const std::string& file : logFilesIn(dir())) {
        const std::string content = readFile(file);
        EXPECT_EQ(countOf(content, "Previous log file name: " + file + "\n"), 0) << content;
        entries += countOf(content, " INFO entry ");
    }
    EXPECT_EQ(entries, kEntries);
}

TEST_F(HvLogRotationTest, FailedRotationIsReportedAndEntriesStayInTheCurrentFile)
{
    const std::string logs = dir() + "/logs";
    const std::string keep = dir() + "/keep";
    std::filesystem::create_directory(logs);
    std::filesystem::create_directory(keep);
    std::string path;
    std::string kept;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", logs, 1);
        path = worker.logFilePath();
        // A second name keeps the open file readable after its directory is gone.
        kept = keep + "/" + std::filesystem::path(path).filename().string();
        std::filesystem::create_hard_link(path, kept);
        std::filesystem::remove_all(logs);
        waitForNextSecond();
        worker.push("INFO survived");
    }
    const std::string report = GetCapturedStderr();
    const std::string expectedReport =
        escapeRegex("Unable to change log file. Illegal filename or busy? Unsuccessful log name was:" + logs + "/")
        + kFileNamePattern + "\n" + escapeRegex("\nExiting, log location: " + path + "\n");
    EXPECT_TRUE(std::regex_match(report, std::regex(expectedReport))) << report;
    const std::string content = readFile(kept);
    EXPECT_TRUE(std::regex_match(content,
        std::regex("\n\nCREATED LOG FILE AT: " + kTs + "\nPROCESS ID: [0-9]+\n" + "\n" + kTs + " INFO survived"
            + "\n\nLOG FILE SHUTDOWN AT: " + kTs + "\n")))
        << content;
}

namespace {
struct KeptFilesCase
{
    const char* name;
    // Counts the files of the prefix including the one rotated into; 0 means no limit.
    int64_t maxFiles;
    // How many of the four older files of the prefix stay after one rotation.
    std::size_t olderKept;
    // Whether the file rotated away from stays.
    bool previousKept;
};

class HvLogKeptFilesTest : public testing::TestWithParam<KeptFilesCase>
{
protected:
    std::string dir() const { return tmp.path().toStdString(); }

    QTemporaryDir tmp;
};

void touch(const std::string& path)
{
    std::ofstream(path) << "old\n";
}
} // namespace

// Older files of the prefix go at rotation, oldest first; files of other names never do.
TEST_P(HvLogKeptFilesTest, RotationKeepsTheNewestFilesOfThePrefixOnly)
{
    const KeptFilesCase row = GetParam();
    // Oldest first: within a second by number, which the names' byte order does not follow.
    const std::vector<std::string> older = { dir() + "/halvo_server.20000101-000000.log",
        dir() + "/halvo_server.20000101-000000-2.log", dir() + "/halvo_server.20000101-000000-10.log",
        dir() + "/halvo_server.20000102-000000.log" };
    const std::vector<std::string> foreign = { dir() + "/other.19990101-000000.log",
        dir() + "/halvo_server.19990101-000000.log.bak", dir() + "/halvo_server.notes.log",
        dir() + "/halvo_server.1999010-1000000.log", dir() + "/halvo_server.19990101-000000-1.log",
        dir() + "/halvo_server.19990101-000000-02.log", dir() + "/halvo_server.19990101-000000-1000.log",
        dir() + "/halvo_server.19990101-000000-.log", dir() + "/halvo_server.19990101-000000-2a.log" };
    for (const std::string& path : older)
        touch(path);
    for (const std::string& path : foreign)
        touch(path);

    std::string previousPath;
    // Right after the clock ticks, so that no rotation can come before the count below.
    waitForNextSecond();
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 10, HvLogQueue::kDefaultMaxQueuedBytes, row.maxFiles);
        previousPath = worker.logFilePath();
        // Nothing is removed when a file is created, only at rotation.
        EXPECT_EQ(logFilesIn(dir()).size(), older.size() + foreign.size() + 1);
        waitForNextSecond();
        worker.push("INFO after rotation");
    }
    const std::string report = GetCapturedStderr();
    const std::string currentPath = exitedLogPath(report);

    ASSERT_FALSE(currentPath.empty()) << report;
    ASSERT_NE(currentPath, previousPath);
    std::vector<std::string> expected = foreign;
    expected.insert(expected.end(), older.end() - static_cast<std::ptrdiff_t>(row.olderKept), older.end());
    if (row.previousKept)
        expected.push_back(previousPath);
    expected.push_back(currentPath);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logFilesIn(dir()), expected);
    EXPECT_NE(readFile(currentPath).find("INFO after rotation"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, HvLogKeptFilesTest,
    testing::Values(KeptFilesCase { "KeepAll", 0, 4, true }, KeptFilesCase { "OnlyTheNewFile", 1, 0, false },
        KeptFilesCase { "NewAndPrevious", 2, 0, true }, KeptFilesCase { "OneOlderToo", 3, 1, true },
        KeptFilesCase { "TwoOlderByTheirNumbers", 4, 2, true },
        KeptFilesCase { "ThreeOlderByTheirNumbers", 5, 3, true }, KeptFilesCase { "MoreThanThereAre", 100, 4, true }),
    [](const testing::TestParamInfo<KeptFilesCase>& rowInfo) { return std::string(rowInfo.param.name); });

// Another logger's file is counted among the files of the prefix, but it is not ours to remove
// while that logger writes it; the file of a logger that ended is.
TEST_F(HvLogRotationTest, RotationLeavesTheFileOfAnotherRunningLoggerInPlace)
{
    constexpr int64_t kOnlyTheNewFile = 1;
    std::string otherPath;
    std::string previousPath;
    CaptureStderr();
    {
        HvLogWorker other("halvo_server", dir(), 1 << 20);
        otherPath = other.logFilePath();
        {
            HvLogWorker rotating("halvo_server", dir(), 10, HvLogQueue::kDefaultMaxQueuedBytes, kOnlyTheNewFile);
            previousPath = rotating.logFilePath();
            waitForNextSecond();
            rotating.push("INFO after rotation");
        }
        other.push("INFO still writing");
    }
    const std::string report = GetCapturedStderr();
    // The rotating logger's line comes first, as it ends first.
    const std::string rotatedPath = exitedLogPath(report);

    ASSERT_FALSE(rotatedPath.empty()) << report;
    ASSERT_NE(rotatedPath, previousPath);
    std::vector<std::string> expected = { otherPath, rotatedPath };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logFilesIn(dir()), expected);
    EXPECT_NE(readFile(otherPath).find("INFO still writing"), std::string::npos);
}
