/*
 * Checks how a worker picks a file name when names of the same second are already taken, both at
 * start and at rotation. The tests occupy names with plain files or a second worker, run a worker
 * in an inner block so that its destructor finishes the file, and then match the whole content.
 * Files that were there before must keep their content.
 */
#include <QTemporaryDir>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "hvlogname.h"
#include "hvlogworker.h"
#include "logtestsupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
const std::string kTs = kTimestampPattern;
const std::string kHeader = "\n\nCREATED LOG FILE AT: " + kTs + "\nPROCESS ID: " + std::to_string(getpid()) + "\n";
const std::string kFooter = "\n\nLOG FILE SHUTDOWN AT: " + kTs + "\n";
const std::string kForeignContent = "not a log of this run\n";
// Seconds ahead of the clock whose names a test takes, so that a file created within them finds
// its names taken even on a slow machine.
constexpr int kTakenSeconds = 3;

std::string stampAt(std::time_t second)
{
    std::tm local {};
    localtime_r(&second, &local);
    // Eight digits, a dash, six digits and the terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string stampOf(const std::string& path)
{
    // "halvo_server." is 13 characters long and the stamp 15, so a number after the stamp is left
    // out.
    return std::filesystem::path(path).filename().string().substr(13, 15);
}

class HvLogFileNameTest : public testing::Test
{
protected:
    std::string dir() const { return tmp.path().toStdString(); }
    std::string pathOf(const std::string& stamp, int number) const
    {
        return dir() + "/" + hvLogFileName("halvo_server", stamp, number);
    }

    // Plain files under the first `count` names of each of kTakenSeconds seconds from `first`.
    std::vector<std::string> takeNames(int count, std::time_t first = std::time(nullptr)) const
    {
        // Covers several seconds because the worker reads the clock later than the test does: a
        // count of 2 makes 6 files.
        std::vector<std::string> taken;
        for (int second = 0; second < kTakenSeconds; ++second) {
            for (int number = 1; number <= count; ++number) {
                taken.push_back(pathOf(stampAt(first + second), number));
                // The temporary stream closes at the end of the statement, so the content is in
                // the file before any worker starts.
                std::ofstream(taken.back()) << kForeignContent;
            }
        }
        return taken;
    }

    static void expectUntouched(const std::vector<std::string>& taken)
    {
        for (const std::string& path : taken)
            EXPECT_EQ(readFile(path), kForeignContent) << path;
    }

    QTemporaryDir tmp;
};
} // namespace

TEST_F(HvLogFileNameTest, LoggersStartedInOneSecondWriteAFileEachWithOnlyTheirOwnEntries)
{
    std::string firstPath;
    std::string secondPath;
    // Right after the clock ticks, so both loggers below start within the same second.
    waitForNextSecond();
    CaptureStderr();
    {
        HvLogWorker first("halvo_server", dir(), 1 << 20);
        HvLogWorker second("halvo_server", dir(), 1 << 20);
        firstPath = first.logFilePath();
        secondPath = second.logFilePath();
        // The pushes alternate, so entries would mix if both workers wrote to one file.
        for (const char* entry : { "INFO one", "INFO two" }) {
            first.push(std::string(entry) + " of the first");
            second.push(std::string(entry) + " of the second");
        }
    }
    GetCapturedStderr();

    const std::string stamp = stampOf(firstPath);
    ASSERT_EQ(stampOf(secondPath), stamp) << "both must start in one second";
    EXPECT_EQ(firstPath, pathOf(stamp, 1));
    EXPECT_EQ(secondPath, pathOf(stamp, 2));
    // The pattern must match the whole file, so an entry of the other worker, or a second header,
    // fails the test.
    for (const auto& [path, owner] : { std::pair(firstPath, "first"), std::pair(secondPath, "second") }) {
        const std::string own = std::string(" of the ") + owner;
        const std::string content = readFile(path);
        EXPECT_TRUE(std::regex_match(
            content, std::regex(kHeader + "\n" + kTs + " INFO one" + own + "\n" + kTs + " INFO two" + own + kFooter)))
            << content;
    }
}

TEST_F(HvLogFileNameTest, NewFileTakesTheNextFreeNumberAndLeavesTakenNamesAlone)
{
    const std::vector<std::string> taken = takeNames(2);
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 1 << 20);
        path = worker.logFilePath();
        worker.push("INFO mine");
    }
    GetCapturedStderr();

    // The stamp is read from the path itself, since the second in which the worker started is not
    // known beforehand.
    EXPECT_EQ(path, pathOf(stampOf(path), 3));
    EXPECT_TRUE(std::regex_match(readFile(path), std::regex(kHeader + "\n" + kTs + " INFO mine" + kFooter)));
    expectUntouched(taken);
}

TEST_F(HvLogFileNameTest, RotationTakesTheNextFreeNumberAndLeavesTakenNamesAlone)
{
    std::string firstPath;
    std::vector<std::string> taken;
    CaptureStderr();
    {
        // A maximum of one byte is exceeded by the header alone, so the first entry pushed in a
        // later second makes the file rotate.
        HvLogWorker worker("halvo_server", dir(), 1);
        firstPath = worker.logFilePath();
        // From the next second on, which the rotation below cannot come before.
        taken = takeNames(1, std::time(nullptr) + 1);
        waitForNextSecond();
        worker.push("INFO after rotation");
    }
    const std::string report = GetCapturedStderr();
    // logFilePath was read before the rotation, so the new path comes from the report written when
    // the worker ends.
    const std::string rotatedPath = exitedLogPath(report);

    ASSERT_FALSE(rotatedPath.empty()) << report;
    // A different stamp shows that a rotation took place; only then does the number 2 below say
    // anything about it.
    EXPECT_NE(stampOf(rotatedPath), stampOf(firstPath));
    EXPECT_EQ(rotatedPath, pathOf(stampOf(rotatedPath), 2));
    // A rotated file opens with a note naming its predecessor instead of the header with the
    // process id.
    EXPECT_TRUE(std::regex_match(readFile(rotatedPath),
        std::regex("\n" + kTs + " \n\nLOG ROTATED\nPrevious log file name: " + escapeRegex(firstPath) + "\n" + "\n"
            + kTs + " INFO after rotation" + kFooter)));
    expectUntouched(taken);
}

TEST_F(HvLogFileNameTest, EveryNameOfTheSecondTakenIsReportedAndThrows)
{
    const std::vector<std::string> taken = takeNames(kHvLogNamesPerSecond);
    CaptureStderr();
    EXPECT_THROW(HvLogWorker("halvo_server", dir(), 1 << 20), std::runtime_error);
    const std::string report = GetCapturedStderr();

    // The stamp stays a pattern because the second is unknown, while the number must be the last
    // one of the second: the worker gives up only after trying that name. EEXIST shows that it
    // failed because the name was taken.
    const std::string expected = R"(FILE ERROR:  could not open log file:\[)" + escapeRegex(dir() + "/halvo_server.")
        + R"(\d{8}-\d{6})" + escapeRegex("-" + std::to_string(kHvLogNamesPerSecond) + ".log]\n\t\t")
        + std::to_string(EEXIST) + "\n";
    EXPECT_TRUE(std::regex_match(report, std::regex(expected))) << report;
    // An equal count means that the failed start left no file of its own behind.
    EXPECT_EQ(logFilesIn(dir()).size(), taken.size());
    expectUntouched(taken);
}
