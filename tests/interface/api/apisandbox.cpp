/*
 * Lets a test run library calls in a child process, gives it a directory, free port and
 * configuration file, and searches the log entries left behind.
 */
#include "apisandbox.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "hvtestchild.h"
#include "hvtestlog.h"
#include "hvtestport.h"

void inFreshProcess(const std::function<void()>& scenario, std::chrono::milliseconds timeout)
{
    const hvtest::ChildOutcome outcome = hvtest::runInChildProcess(
        [&] {
            scenario();
            // The parent cannot see assertions that fail in the child, so they travel as exit code
            // 1, also when an ASSERT ended the scenario early.
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeout);
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << hvtest::describe(outcome);
}

// Members are initialised in the order of their declaration, so dir, port and logDir are ready
// when writeIni uses them.
Sandbox::Sandbox()
    : port(hvtest::freeLoopbackPort())
    , logDir(dir.file("logs"))
    , iniPath(writeIni("server.ini", hvtest::loopbackConfig(port, logDir)))
{
}

std::string Sandbox::writeIni(const std::string& name, const hvtest::IniConfig& config) const
{
    const std::string path = dir.file(name);
    hvtest::writeIniFile(path, config);
    return path;
}

std::vector<std::string> Sandbox::logEntries() const
{
    return hvtest::logEntriesIn(logDir);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::ptrdiff_t countOf(const std::vector<std::string>& entries, const std::string& entry)
{
    return std::count(entries.begin(), entries.end(), entry);
}

bool containsRun(const std::vector<std::string>& entries, const std::vector<std::string>& sequence)
{
    // An empty sequence counts as found unless entries is empty too.
    return std::search(entries.begin(), entries.end(), sequence.begin(), sequence.end()) != entries.end();
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + '\n';
    return text;
}
