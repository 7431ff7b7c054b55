/*
 * Checks that a host which exits without hvs_cleanup still ends with code 0, and that its log
 * shows the server stopped and the file closed.
 */
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestchild.h"
#include "hvtestlog.h"

TEST(HostExit, WithoutCleanupTheProcessEndsCleanlyAndTheLogIsClosed)
{
    static const int32_t versions[] = { 1 };
    Sandbox box;
    const hvtest::ChildOutcome outcome = hvtest::runInChildProcess(
        [&] {
            if (hvs_init(box.iniPath.c_str()) != 0 || hvs_start(1, versions) != 0)
                return 1;
            // std::exit runs exit handlers and static destructors but does not destroy local
            // objects, so the child's box does not delete the directory that the parent reads
            // next.
            std::exit(0);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << hvtest::describe(outcome);

    const std::vector<std::string> lines = hvtest::logLinesIn(box.logDir);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(startsWith(lines.back(), "LOG FILE SHUTDOWN AT: ")) << joinLines(lines);
    const std::vector<std::string> entries = hvtest::logEntries(lines);
    EXPECT_TRUE(containsInOrder(entries,
        { "INFO HALVO Server Cleanup...", "INFO state: [listening]->[stopped]",
            "INFO HALVO Server Cleanup Completed" }))
        << joinLines(entries);
}
