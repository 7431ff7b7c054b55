/*
 * Runs one log worker at a time and checks what it leaves behind: the file's name, its header,
 * entries and footer, and the lines on stderr. Most tests capture stderr, let a worker live in an
 * inner block and read the results after it, because the destructor writes the footer and the exit
 * line. CurrentDirectory and TimeZone change state of the whole process and put it back when their
 * scope ends.
 */
#include <QDateTime>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hvlog.h"
#include "hvlogworker.h"
#include "logtestsupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
const std::string kTs = kTimestampPattern;

std::string fileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

// Being a local of the test body, it switches back before the fixture deletes the temporary
// directory that was made current.
class CurrentDirectory
{
public:
    explicit CurrentDirectory(const std::string& directory)
        : previousDir(std::filesystem::current_path())
    {
        std::filesystem::current_path(directory);
    }
    ~CurrentDirectory() { std::filesystem::current_path(previousDir); }

private:
    std::filesystem::path previousDir;
};

class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        // An unset TZ and an empty one mean different zones, so whether it was set is kept apart
        // from its text. The text is copied because setenv may invalidate the pointer from getenv.
        hadPreviousZone = previous != nullptr;
        previousZone = previous ? previous : "";
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed variable; the destructor needs the same call
        // after restoring it.
        tzset();
    }
    ~TimeZone()
    {
        if (hadPreviousZone) {
            setenv("TZ", previousZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadPreviousZone = false;
    std::string previousZone;
};

class HvLogWorkerTest : public testing::Test
{
protected:
    std::string dir() const { return tmp.path().toStdString(); }

    QTemporaryDir tmp;
};
} // namespace

TEST_F(HvLogWorkerTest, FileIsNamedByPrefixAndTimeInsideTheGivenDirectory)
{
    struct Case
    {
        const char* label;
        std::string directory;
        std::string expectedPrefix;
    };
    const std::string logs = dir() + "/logs";
    std::filesystem::create_directory(logs);
    // The empty directory must mean the current one; make that the temporary directory.
    const CurrentDirectory inLogs(logs);
    // A trailing separator must not be doubled, and an empty directory must give a bare file name.
    const Case cases[] = {
        { "without trailing separator", logs, logs + "/" },
        { "with trailing separator", logs + "/", logs + "/" },
        { "empty", "", "" },
    };
    for (const Case& c : cases) {
        std::string path;
        CaptureStderr();
        {
            HvLogWorker worker("halvo_server", c.directory, 1000);
            path = worker.logFilePath();
        }
        GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(path, std::regex(escapeRegex(c.expectedPrefix) + kFileNamePattern)))
            << c.label << ": " << path;
        // Looked up through the full directory by file name alone, which also proves where the
        // bare name of the empty case ended up.
        EXPECT_TRUE(std::filesystem::exists(logs + "/" + fileName(path))) << c.label;
    }
}

TEST_F(HvLogWorkerTest, NameAndTimestampsAreLocalTimeWithItsUtcOffset)
{
    // POSIX counts the offset westward, so the minus sign here means 5 hours 30 minutes ahead of
    // UTC.
    const TimeZone zone("HVT-05:30");
    // From std::time, the clock the worker reads: finer clocks can be ahead of it by a tick.
    const auto localNow = [] {
        // Adding 19800 seconds and formatting as UTC gives the local wall time without using the
        // TZ setting under test.
        const int offsetSeconds = 5 * 3600 + 30 * 60;
        return QDateTime::fromSecsSinceEpoch(std::time(nullptr) + offsetSeconds, Qt::UTC).toString("yyyyMMdd-hhmmss");
    };
    const QString before = localNow();
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 1000);
        path = worker.logFilePath();
        worker.push("INFO x");
    }
    GetCapturedStderr();
    const QString after = localNow();

    // "halvo_server." takes 13 characters and "yyyyMMdd-hhmmss" the next 15. The fields have fixed
    // width, largest unit first, so comparing the texts compares the times.
    const QString stamp = QString::fromStdString(fileName(path).substr(13, 15));
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    const std::string content = readFile(path);
    const std::regex timestamp(kTs);
    int stamps = 0;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), timestamp); it != std::sregex_iterator();
         ++it) {
        // Date and time fill the first 19 characters, as in "2024-01-02 03:04:05"; the offset
        // follows.
        EXPECT_EQ(it->str().substr(19), "+0530");
        ++stamps;
    }
    // One stamp each from the header, the single entry and the footer.
    EXPECT_EQ(stamps, 3);
}

TEST_F(HvLogWorkerTest, FileHoldsHeaderEntriesAndFooterAndExitLineNamesIt)
{
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 1 << 20);
        path = worker.logFilePath();
        EXPECT_TRUE(std::regex_match(readFile(path),
            std::regex("\n\nCREATED LOG FILE AT: " + kTs + "\nPROCESS ID: " + std::to_string(getpid()) + "\n")))
            << "the header must be in the file when the constructor returns";
        hvInstallLogWorker(&worker);
        HV_LOG(INFO, "Sample::run") << "======= HALVO Server =======";
        HV_LOG(WARNING, "Sample::run") << "- version_count: " << 3;
    }
    EXPECT_EQ(GetCapturedStderr(), "\nExiting, log location: " + path + "\n");
    const std::string layout = "\n\nCREATED LOG FILE AT: " + kTs + "\nPROCESS ID: [0-9]+\n" + "\n" + kTs
        + " INFO ======= HALVO Server =======" + "\n" + kTs + " WARNING " + escapeRegex("- version_count: 3")
        + "\n\nLOG FILE SHUTDOWN AT: " + kTs + "\n";
    EXPECT_TRUE(std::regex_match(readFile(path), std::regex(layout))) << readFile(path);
}

TEST_F(HvLogWorkerTest, EntryReachesTheFileWhileTheWorkerRuns)
{
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 1 << 20);
        // The second entry arrives while the writer is idle, so it must be woken for it.
        for (const std::string message : { "INFO early", "INFO later" }) {
            worker.push(message);
            bool written = false;
            // Polls for up to 500 times 10 ms, about 5 seconds, reading the file afresh each time.
            // The second message is pushed only after this wait for the first.
            for (int i = 0; i < 500 && !written; ++i) {
                written = readFile(worker.logFilePath()).find(message) != std::string::npos;
                if (!written) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            EXPECT_TRUE(written) << message << " must reach the file without waiting for shutdown";
        }
    }
    GetCapturedStderr();
}

TEST_F(HvLogWorkerTest, LongEntryIsWrittenWholeBetweenItsNeighbours)
{
    const std::string longEntry = "INFO " + std::string(200 * 1024, 'x');
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), int64_t { 1 } << 30);
        path = worker.logFilePath();
        worker.push("INFO before");
        worker.push(longEntry);
        worker.push("INFO after");
    }
    GetCapturedStderr();
    const std::vector<std::string> lines = splitLines(readFile(path));
    // Two blank lines, the creation line, the process ID, a blank line, three entries, a blank
    // line and the shutdown line. The entries therefore sit at indexes 5 to 7.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(kTs + " INFO before")));
    // Skips the 24 characters of the timestamp and one space. Plain comparison also spares
    // std::regex a text of 200 KB, on which some implementations exhaust the stack.
    EXPECT_EQ(lines[6].substr(25), longEntry);
    EXPECT_TRUE(std::regex_match(lines[7], std::regex(kTs + " INFO after")));
}

TEST_F(HvLogWorkerTest, UninstalledOrDeletedWorkerLeavesEntriesToStderr)
{
    std::string path;
    CaptureStderr();
    {
        HvLogWorker worker("halvo_server", dir(), 1 << 20);
        path = worker.logFilePath();
        hvInstallLogWorker(&worker);
        hvInstallLogWorker(nullptr);
        HV_LOG(INFO, "Sample::run") << "uninstalled";
        // Installed again so that the worker is destroyed while installed; the next entry must
        // then reach stderr and not the dead object.
        hvInstallLogWorker(&worker);
    }
    HV_LOG(INFO, "Sample::run") << "deleted";
    // The order matters: the exit line comes from the destructor, between the two entries.
    EXPECT_EQ(GetCapturedStderr(),
        "LOGGER NOT INITIALIZED: INFO uninstalled\n"
        "\nExiting, log location: "
            + path
            + "\n"
              "LOGGER NOT INITIALIZED: INFO deleted\n");
    // Neither entry may have reached the file, and header and footer do not contain this text.
    EXPECT_EQ(readFile(path).find(" INFO "), std::string::npos);
}

TEST_F(HvLogWorkerTest, UnopenableFileIsReportedOnStderrAndThrows)
{
    const std::string missing = dir() + "/missing";
    CaptureStderr();
    // The directory is never created, so opening the file fails inside the constructor.
    EXPECT_THROW(HvLogWorker("halvo_server", missing, 1000), std::runtime_error);
    const std::string report = GetCapturedStderr();
    // The report must end in a number that is not zero, on its own line after two tabs.
    const std::string expected = R"(FILE ERROR:  could not open log file:\[)" + escapeRegex(missing + "/")
        + kFileNamePattern + "\\]\n\t\t[1-9][0-9]*\n";
    EXPECT_TRUE(std::regex_match(report, std::regex(expected))) << report;
}
