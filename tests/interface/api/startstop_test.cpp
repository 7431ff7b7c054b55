/*
 * Drives start, stop and the state queries, checking return values, the trace in the log and, in
 * some tests, whether the port really accepts connections. The calls run through inFreshProcess
 * against a Sandbox, and the log is read after that process has cleaned up. Entries such as
 * [stopped]->[listening] tell a start that took effect from one that was rejected or repeated. One
 * test leaves out init on purpose to pin down the defaults, while the others need it before the
 * first start.
 */
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestlog.h"
#include "hvtestport.h"

namespace {

const int32_t kVersions[] = { 1 };

} // namespace

TEST(StartStop, StartRejectsAnEmptyVersionList)
{
    const int32_t versions[] = { 1, 2 };
    // Three ways for a list to count as empty: a zero count, a null pointer despite a positive
    // count, and a negative count. The error text repeats the count and says whether the pointer
    // was null.
    const struct
    {
        int32_t count;
        const int32_t* array;
        const char* error;
    } rows[] = {
        { 0, versions, "ERROR Command protocol version list is empty (size: 0, ptr: initialized" },
        { 2, nullptr, "ERROR Command protocol version list is empty (size: 2, ptr: NULL" },
        { -1, versions, "ERROR Command protocol version list is empty (size: -1, ptr: initialized" },
    };
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        for (const auto& row : rows)
            EXPECT_EQ(hvs_start(row.count, row.array), -1) << row.error;
        EXPECT_EQ(hvs_start(1, kVersions), 0) << "a rejected start leaves the server stopped";
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    for (const auto& row : rows) {
        EXPECT_TRUE(containsRun(entries,
            {
                "INFO (hvs_start() invoke...)",
                "INFO command Start {",
                "INFO - version_count: " + std::to_string(row.count),
                row.error,
                "INFO - return -1",
                "INFO } (command Start)",
                "INFO (hvs_start() return -1)",
            }))
            << row.error << "\n"
            << joinLines(entries);
    }
    // Three rejected starts and one good one must leave a single transition.
    EXPECT_EQ(countOf(entries, "INFO state: [stopped]->[listening]"), 1);
}

TEST(StartStop, StartLogsEveryVersionAndSucceedsAgainWhileListening)
{
    // Unsorted values with a 0 among them show that versions are logged as given, in the caller's
    // order.
    const int32_t first[] = { 3, 0, 5 };
    const int32_t second[] = { 7, 8 };
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(hvs_start(3, first), 0);
        EXPECT_EQ(hvs_start(2, second), 0);
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(containsRun(entries,
        {
            "INFO command Start {",
            "INFO - version_count: 3",
            "INFO - version[0]: 3",
            "INFO - version[1]: 0",
            "INFO - version[2]: 5",
            "INFO state: [stopped]->[listening]",
            "INFO - return 0",
            "INFO } (command Start)",
            "INFO (hvs_start() return 0)",
        }))
        << joinLines(entries);
    // Unlike the first start, no state line stands between the last version and the return value,
    // although the second list differs from the first.
    EXPECT_TRUE(containsRun(entries,
        {
            "INFO command Start {",
            "INFO - version_count: 2",
            "INFO - version[0]: 7",
            "INFO - version[1]: 8",
            "INFO - return 0",
            "INFO } (command Start)",
        }))
        << "a start while listening changes nothing\n"
        << joinLines(entries);
}

TEST(StartStop, StartFailsOnATakenPortAndSucceedsOnceItIsFree)
{
    Sandbox box;
    inFreshProcess([&] {
        hvtest::LoopbackPortHolder holder(box.port);
        // Init succeeds while the port is taken; the conflict shows only when start tries to
        // listen.
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(hvs_start(1, kVersions), -1);
        // The port must be free before the second start, which then succeeds without another init.
        holder.release();
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        EXPECT_TRUE(hvtest::loopbackAccepts(box.port));
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(containsInOrder(entries,
        { "ERROR Listening start failed", "INFO (hvs_start() return -1)", "INFO state: [stopped]->[listening]",
            "INFO (hvs_start() return 0)" }))
        << joinLines(entries);
    // The bracket holds the fixed lines only; the reason follows it.
    EXPECT_TRUE(containsRun(entries,
        { "ERROR Listening start failed", "INFO - return -1", "INFO } (command Start)",
            "ERROR Cannot listen on port " + std::to_string(box.port) + ": The bound address is already in use",
            "INFO (hvs_start() return -1)" }))
        << joinLines(entries);
}

TEST(StartStop, StopWhileStoppedOnlyTracesTheCommandAndStartStopAlternate)
{
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        // Stop before any start: the log must show the command's opening and closing lines with
        // nothing between them.
        hvs_stop();
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        hvs_stop();
        EXPECT_FALSE(hvtest::loopbackAccepts(box.port)) << "stop ends listening";
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        EXPECT_TRUE(hvtest::loopbackAccepts(box.port));
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(containsRun(entries,
        { "INFO (hvs_stop() invoke...)", "INFO command Stop {", "INFO } (command Stop)", "INFO (hvs_stop() return)" }))
        << joinLines(entries);
    EXPECT_TRUE(containsInOrder(entries,
        { "INFO state: [stopped]->[listening]", "INFO state: [listening]->[stopped]",
            "INFO state: [stopped]->[listening]" }))
        << joinLines(entries);
}

TEST(StartStop, WithoutServerCallsGiveTheirDefaults)
{
    Sandbox box;
    inFreshProcess([&] {
        // Without init no configuration names a log directory, and the log is expected in the
        // current directory. The guard moves that into the sandbox, where the entries are read
        // below.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        EXPECT_EQ(hvs_start(1, kVersions), -1);
        hvs_stop();
        // A marker value: it must still be 7 after the call, which shows that the output is left
        // untouched when there is no server. After init the same call writes 0.
        int32_t version = 7;
        EXPECT_EQ(hvs_get_connection_state(&version), 0);
        EXPECT_EQ(version, 7);
        EXPECT_EQ(hvs_msgin_count(), 0);
        EXPECT_EQ(hvs_msgin_get_next(), -1);
        EXPECT_EQ(hvs_msgin_wait(0), -1);
        EXPECT_EQ(hvs_msgout_has_undelivered(), -1);
        hvs_cleanup();
    });
    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    EXPECT_TRUE(containsRun(entries,
        { "INFO (hvs_start() invoke...)", "INFO (hvs_start() return -1)", "INFO (hvs_stop() invoke...)",
            "INFO (hvs_stop() return)" }))
        << joinLines(entries);
    // The calls are traced, but no Start command may be carried out without a server.
    EXPECT_EQ(countOf(entries, "INFO command Start {"), 0);
}

TEST(StartStop, ConnectionStateWithoutClientIsZeroWithVersionZero)
{
    // Resets version to 7 on every run, so reading 0 proves that the call wrote it. A null pointer
    // must be accepted too. It runs once while stopped and once while listening.
    auto expectNotConnected = [] {
        int32_t version = 7;
        EXPECT_EQ(hvs_get_connection_state(nullptr), 0);
        EXPECT_EQ(hvs_get_connection_state(&version), 0);
        EXPECT_EQ(version, 0) << "no handshake yet";
    };
    Sandbox box;
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        expectNotConnected();
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        expectNotConnected();
        hvs_cleanup();
    });
}

TEST(StartStop, EveryStartThatBeginsListeningLogsTheAddressAndThePortTaken)
{
    Sandbox box;
    // Port 0 lets the system choose a free port, so the numbers to look for in the log are known
    // only at run time.
    hvtest::IniConfig config = hvtest::loopbackConfig(0, box.logDir);
    const std::string iniPath = box.writeIni("port0.ini", config);
    // The chosen ports travel through a file, because variables set in the other process would not
    // change here.
    const std::string portsPath = box.dir.file("ports");
    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(iniPath.c_str()), 0);
        std::ofstream ports(portsPath);
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        ports << hvs_get_listen_port() << "\n";
        EXPECT_EQ(hvs_start(1, kVersions), 0) << "already listening: nothing more to say";
        hvs_stop();
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        ports << hvs_get_listen_port() << "\n";
        hvs_cleanup();
    });
    std::ifstream ports(portsPath);
    std::string first;
    std::string second;
    // Two lines are expected, one for each start that began listening. The ports may be equal or
    // different; the test does not compare them.
    ASSERT_TRUE(std::getline(ports, first) && std::getline(ports, second));
    ASSERT_NE(first, "0");
    const std::vector<std::string> entries = box.logEntries();
    // The address entry is expected after the trace of the call has ended, not between the
    // command's brackets.
    EXPECT_TRUE(containsRun(entries,
        { "INFO } (command Start)", "INFO (hvs_start() return 0)", "INFO Listening on 0.0.0.0 port " + first }))
        << joinLines(entries);
    EXPECT_TRUE(containsInOrder(entries,
        { "INFO Listening on 0.0.0.0 port " + first, "INFO (hvs_stop() return)",
            "INFO Listening on 0.0.0.0 port " + second }))
        << joinLines(entries);
    // Three starts succeed but only two entries may appear, since the repeated start opened
    // nothing.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                  [](const std::string& entry) { return startsWith(entry, "INFO Listening on "); }),
        2);
}
