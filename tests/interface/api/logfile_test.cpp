/*
 * Checks the log that a run of the server library leaves on disk: its name, layout and directory.
 * Both tests build a Sandbox, make the library calls through inFreshProcess and read the files
 * back only after that call, because the shutdown line and the cleanup entries exist only once
 * hvs_cleanup has run. The first test pins down one file from the blank lines at its top to its
 * footer. The second is parameterized and repeats init and cleanup for a table of log directory
 * settings, checking where the file lands and whether a fallback warning was logged.
 */
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestlog.h"

namespace fs = std::filesystem;

namespace {

const int32_t kVersions[] = { 1 };
// Pattern text rather than a compiled regex, so that it can be joined into longer patterns. The
// offset has no colon, as in +0200, which is also the form strftime gives for %z.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}[+-]\d{4})";

// The string's length is the count strftime returns. A result that does not fit the 64 bytes gives
// a count of 0 and so an empty string.
std::string localTime(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Takes every entry, not just log files, so a caller that expects one name also notices stray
// files. The iteration order is unspecified, and a directory that does not exist throws.
std::vector<std::string> fileNamesIn(const std::string& directory)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

TEST(LogFile, ARunLeavesOneFileWithHeaderBannerEntriesCleanupAndFooter)
{
    Sandbox box;
    const std::string before = localTime("%Y%m%d-%H%M%S");
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        hvs_stop();
        hvs_cleanup();
    });
    const std::string after = localTime("%Y%m%d-%H%M%S");

    const std::vector<std::string> names = fileNamesIn(box.logDir);
    ASSERT_EQ(names.size(), 1u);
    std::smatch name;
    // The match results hold iterators into names[0], so that string must stay alive and unchanged
    // for as long as name is read.
    ASSERT_TRUE(std::regex_match(names[0], name, std::regex(R"(halvo_server\.(\d{8}-\d{6})\.log)"))) << names[0];
    // The stamps have a fixed width with the largest unit first, so comparing them as text
    // compares them in time. A run between 120000 and 120002 on one day must give a name within
    // those two, ends included.
    EXPECT_GE(name[1].str(), before) << "the name carries the local creation time";
    EXPECT_LE(name[1].str(), after) << "the name carries the local creation time";

    const std::vector<std::string> lines = hvtest::readLines(box.logDir + "/" + names[0]);
    // Five header lines and two footer lines make seven. Stopping here on a shorter file also
    // keeps the unsigned lines.size() - 2 below from wrapping.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("CREATED LOG FILE AT: " + kTimestamp))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("PROCESS ID: [1-9][0-9]*"))) << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("LOG FILE SHUTDOWN AT: " + kTimestamp))) << lines.back();
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), localTime("%z")) << "timestamps carry the local UTC offset";

    const std::regex entryLine(kTimestamp + " (INFO|WARNING|ERROR) .+");
    // Covers what lies between header and footer: with 20 lines, indices 5 to 17.
    for (std::size_t i = 5; i < lines.size() - 2; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], entryLine)) << "line " << i << ": " << lines[i];

    const std::vector<std::string> entries = hvtest::logEntries(lines);
    const std::vector<std::string> banner = {
        "INFO ======= HALVO Server =======",
        "INFO HALVO Server Initialization...",
        "INFO Creating qApp...",
        "INFO - qApp: OK",
        "INFO - global context: OK",
        "INFO HALVO Server Initialization Completed",
    };
    // Six banner entries and two cleanup entries need at least eight, so the ranges taken from the
    // front and the back stay in bounds and cannot overlap.
    ASSERT_GE(entries.size(), banner.size() + 2);
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + banner.size()), banner) << joinLines(entries);
    // The expected vector is in parentheses because the preprocessor would otherwise split the
    // macro argument at the comma between the braces.
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
        (std::vector<std::string> { "INFO HALVO Server Cleanup...", "INFO HALVO Server Cleanup Completed" }))
        << joinLines(entries);
}

namespace {

struct LogDirCase
{
    const char* name;
    // nullopt leaves the key out; "<dir>" stands for the sandbox directory.
    std::optional<std::string> logDir;
    // Where the file must end up, relative to the sandbox directory, which is also the
    // current directory.
    std::string expectedDir;
    // The WARNING entry that names a directory which could not be created, if any.
    std::string fallbackEntry = {};
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of LogDirCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LogDirCase& row, std::ostream* out)
{
    *out << row.name;
}

class LogDirectory : public ::testing::TestWithParam<LogDirCase>
{
};

// Replaces the first placeholder only and returns other text unchanged. With dir "/x",
// "<dir>/logs/" becomes "/x/logs/".
std::string expand(const std::string& value, const std::string& dir)
{
    const std::string placeholder = "<dir>";
    const std::size_t at = value.find(placeholder);
    return at == std::string::npos ? value : value.substr(0, at) + dir + value.substr(at + placeholder.size());
}

} // namespace

TEST_P(LogDirectory, FileGoesWhereTheConfigurationSays)
{
    const LogDirCase& row = GetParam();
    Sandbox box;
    // A regular file in the way of a directory that one of the cases asks for.
    std::ofstream(box.dir.file("blocker")) << "not a directory";
    hvtest::IniConfig config = hvtest::loopbackConfig(box.port, "");
    // A missing key and an empty value are separate cases, so nullopt must not collapse into "".
    // The explicit optional type gives both branches of the conditional a common type.
    config.logDir = row.logDir ? std::optional<std::string>(expand(*row.logDir, box.dir.path())) : std::nullopt;
    const std::string ini = box.writeIni("case.ini", config);

    inFreshProcess([&] {
        // Has to come before init, since relative directories and the "." fallback are resolved
        // against the current directory.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        ASSERT_EQ(hvs_init(ini.c_str()), 0);
        hvs_cleanup();
    });

    const std::string expected = box.dir.file(row.expectedDir);
    const std::vector<std::string> files = hvtest::logFilesIn(expected);
    ASSERT_EQ(files.size(), 1u) << "in " << row.expectedDir;
    if (!row.expectedDir.empty()) {
        EXPECT_TRUE(hvtest::logFilesIn(box.dir.path()).empty()) << "nothing in the current directory";
    }
    const std::vector<std::string> lines = hvtest::readLines(files[0]);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(startsWith(lines.back(), "LOG FILE SHUTDOWN AT: "));
    const std::vector<std::string> entries = hvtest::logEntriesIn(expected);
    const std::string fallback = "WARNING Log directory cannot be created";
    // Rows without a fallback must have no such warning for any directory, hence the prefix test.
    // The other rows need the exact entry once, placed after the entry that reports initialization
    // as completed.
    if (row.fallbackEntry.empty()) {
        EXPECT_EQ(std::count_if(
                      entries.begin(), entries.end(), [&](const std::string& e) { return startsWith(e, fallback); }),
            0)
            << joinLines(entries);
    } else {
        EXPECT_EQ(countOf(entries, expand(row.fallbackEntry, box.dir.path())), 1) << joinLines(entries);
        EXPECT_TRUE(containsInOrder(
            entries, { "INFO HALVO Server Initialization Completed", expand(row.fallbackEntry, box.dir.path()) }))
            << joinLines(entries);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogDirectory,
    ::testing::Values(LogDirCase { "AbsoluteWithoutSeparator", std::string("<dir>/logs"), "logs" },
        LogDirCase { "AbsoluteWithSeparator", std::string("<dir>/logs/"), "logs" },
        LogDirCase { "RelativeWithParents", std::string("rel/a/b"), "rel/a/b" },
        LogDirCase { "Empty", std::string(""), "" }, LogDirCase { "Missing", std::nullopt, "" },
        LogDirCase { "CannotBeCreated", std::string("<dir>/blocker/logs"), "",
            "WARNING Log directory cannot be created, \".\" used instead: \"<dir>/blocker/logs\"" }),
    [](const ::testing::TestParamInfo<LogDirCase>& testInfo) { return std::string(testInfo.param.name); });
