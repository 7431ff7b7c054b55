// Clean-up in processes of their own: while a client is connected and sending, and a hundred
// times in a row after serving a client. Clean-up must end the process's use of the library
// quickly, without reaching the bridge thread's terminate path (5 s of waiting first).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvtestchild.h"
#include "hvtestini.h"
#include "hvtestlog.h"
#include "hvtestport.h"
#include "hvtesttempdir.h"
#include "hvtestwait.h"
#include "wellbehaved.h"

namespace {

// Each scenario runs the library from hvs_init to hvs_cleanup in a forked child, which times the
// clean-up itself. The child reports the stage it reached by its exit code and leaves the duration
// in a file of the temporary directory, as an exit code is too small for it. The parent then reads
// that figure and checks that the log was finished. One test cleans up under a flood of requests,
// the other repeats serve, stop and clean-up in fresh processes.
constexpr int kProcesses = 100;
constexpr auto kChildTimeout = std::chrono::seconds(30);
// Set below the 5 s wait, so a clean-up that had to sit through it counts as slow.
constexpr double kCleanupLimitMs = 4000;
// This many unread requests prove that the client is really sending when clean-up begins.
constexpr int kQueuedBeforeCleanup = 100;

// Exit codes of a child: where it stopped.
enum ChildExit { Done = 0, InitFailed = 2, StartFailed, NoLink, NotServed, SlowCleanup };

// Done is 0, so callers can treat any non-zero result as the exit code to return.
int32_t initAndStart(const hvtest::TempDir& dir, uint16_t port)
{
    const std::string ini = dir.file("host.ini");
    hvtest::writeIniFile(ini, hvtest::loopbackConfig(port, dir.path()));
    const int32_t versions[] = { 1 };
    if (hvs_init(ini.c_str()) != 0)
        return InitFailed;
    return hvs_start(1, versions) == 0 ? Done : StartFailed;
}

double timedCleanupMs()
{
    const auto started = std::chrono::steady_clock::now();
    hvs_cleanup();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void writeNumber(const std::string& path, double value)
{
    std::ofstream(path) << value;
}

// Gives -1 if the file cannot be opened, which no real duration can be.
double readNumber(const std::string& path)
{
    double value = -1;
    std::ifstream(path) >> value;
    return value;
}

int cleanupWhileSending(const hvtest::TempDir& dir)
{
    const uint16_t port = hvtest::freeLoopbackPort();
    if (const int32_t failed = initAndStart(dir, port))
        return failed;
    std::thread client([port] {
        std::unique_ptr<HvClient> sender = faults::connectWithRetry(port, faults::kAnswerMs);
        if (!sender)
            return;
        sender->setWriteTimeoutMs(2000);
        // Runs until a send fails, which the clean-up brings about by ending the connection. The
        // write timeout keeps a blocked send from holding up the join.
        while (sender->sendRequest(HvClientMsg::makeRequest(1, "busy")) == HvClientStatus::Ok) {
        }
    });
    // The link notice is taken first; after that nothing takes messages, so the count can only
    // grow towards the limit.
    const bool sending = faults::takeNotice(HVS_MSG_LNK)
        && hvtest::waitUntil([] { return hvs_msgin_count() >= kQueuedBeforeCleanup; }, std::chrono::seconds(5));
    // Must come before the join: the client stops only once clean-up has cut it off.
    const double cleanupMs = timedCleanupMs();
    client.join();
    writeNumber(dir.file("cleanup_ms"), cleanupMs);
    // Also covers a client that linked but did not get 100 requests queued within 5 s.
    if (!sending)
        return NoLink;
    return cleanupMs < kCleanupLimitMs ? Done : SlowCleanup;
}

int serveOneClientAndCleanUp(const hvtest::TempDir& dir)
{
    const uint16_t port = hvtest::freeLoopbackPort();
    if (const int32_t failed = initAndStart(dir, port)) {
        hvs_cleanup();
        return failed;
    }
    bool served = false;
    // The flag needs no lock, since it is read only after the join.
    std::thread client([port, &served] { served = faults::serveWellBehavedClient(port); });
    client.join();
    hvs_stop();
    const double cleanupMs = timedCleanupMs();
    writeNumber(dir.file("cleanup_ms"), cleanupMs);
    if (!served)
        return NotServed;
    return cleanupMs < kCleanupLimitMs ? Done : SlowCleanup;
}

// What the library logged as warnings and errors, to say why a child stopped where it did.
std::string loggedProblems(const std::string& dir)
{
    std::string problems;
    for (const std::string& entry : hvtest::logEntriesIn(dir)) {
        // Searching backwards from position 0 tests the start of the entry only.
        if (entry.rfind("WARN", 0) == 0 || entry.rfind("ERROR", 0) == 0)
            problems += "\n  " + entry;
    }
    return problems;
}

// The log of a run that cleaned up completely: the clean-up's last entry and the footer.
::testing::AssertionResult logClosedCleanly(const std::string& dir)
{
    const std::vector<std::string> lines = hvtest::logLinesIn(dir);
    const auto has = [&](const std::string& part) {
        return std::any_of(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    if (!has("INFO HALVO Server Cleanup Completed"))
        return ::testing::AssertionFailure() << "no \"HALVO Server Cleanup Completed\" in the log of " << dir;
    if (!has("LOG FILE SHUTDOWN AT: "))
        return ::testing::AssertionFailure() << "no footer in the log of " << dir;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Cleanup, WhileAClientIsConnectedAndSendingTheProcessEndsCleanly)
{
    hvtest::TempDir dir;
    const hvtest::ChildOutcome outcome =
        hvtest::runInChildProcess([&] { return cleanupWhileSending(dir); }, kChildTimeout);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == Done) << hvtest::describe(outcome);
    std::cout << "[ figures  ] clean-up while sending took " << readNumber(dir.file("cleanup_ms")) << " ms"
              << std::endl;
    EXPECT_TRUE(logClosedCleanly(dir.path()));
}

TEST(Cleanup, HundredProcessesServeAClientAndCleanUpQuickly)
{
    std::vector<double> cleanupMs;
    for (int process = 0; process < kProcesses; ++process) {
        SCOPED_TRACE(process);
        // A new directory for each process keeps one run's log and figure from passing for
        // another's.
        hvtest::TempDir dir;
        const hvtest::ChildOutcome outcome =
            hvtest::runInChildProcess([&] { return serveOneClientAndCleanUp(dir); }, kChildTimeout);
        // Ends the test at the first bad process, so the statistics below always have all 100
        // figures.
        ASSERT_TRUE(outcome.exited && outcome.exitCode == Done)
            << hvtest::describe(outcome) << loggedProblems(dir.path());
        ASSERT_TRUE(logClosedCleanly(dir.path()));
        cleanupMs.push_back(readNumber(dir.file("cleanup_ms")));
    }
    // Sorted so that the ends are the minimum and maximum; index 50 of 100 is the upper of the two
    // middle values.
    std::sort(cleanupMs.begin(), cleanupMs.end());
    std::cout << std::fixed << std::setprecision(2) << "[ figures  ] hvs_cleanup over " << kProcesses
              << " processes: min " << cleanupMs.front() << " ms, median " << cleanupMs[cleanupMs.size() / 2]
              << " ms, max " << cleanupMs.back() << " ms" << std::endl;
    EXPECT_LT(cleanupMs.back(), kCleanupLimitMs);
}
