/*
 * Exercises the exported C functions before the context exists, while it runs and after clean-up.
 * A table pairs function names with checks of what they give without a context; one test compares
 * those names with the ones parsed from the public header, then runs the checks in a process that
 * has already cleaned up. The other tests drive init, start and clean-up in different orders and
 * judge the outcome largely from the log files left in the sandbox directory. Library calls run
 * inside inFreshProcess, because what the first init or a clean-up leaves behind lasts for the
 * rest of the process.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestlog.h"
#include "hvtestport.h"

namespace {

// The calls to hvs_start pass a count of 1 by hand, so adding an element here means changing those
// counts too.
const int32_t kVersions[] = { 1 };

struct NoContextCase
{
    // Must be spelled exactly as in the header, because the sorted names are compared with the
    // parsed declarations.
    const char* function;
    // Holds its own expectations and returns nothing; the loop that runs it adds the function name
    // to any failure.
    std::function<void()> check;
};

// Declared ahead of its definition because the table below uses it as a row's check.
void expectFixedValues();

// One row for every function of the public header (the test checks that none is missing).
// Out-parameters start at 7 so that a write of the failure value, or a write that should not
// happen, shows; null out-parameters are allowed and must not be written.
std::vector<NoContextCase> noContextCases(const std::string& iniPath)
{
    // For getters whose failure value is 0, which is also a possible real value: only the error
    // moving from 7 to -1 tells the two apart. The callable is captured by value because the row
    // outlives this function.
    auto errOnly = [](const char* name, std::function<int64_t(int32_t*)> call) {
        return NoContextCase { name, [call] {
                                  int32_t err = 7;
                                  EXPECT_EQ(call(&err), 0);
                                  EXPECT_EQ(err, -1);
                                  EXPECT_EQ(call(nullptr), 0);
                              } };
    };
    // For getters of sized data: failure is a null pointer, and the size must go from 7 to 0 as
    // well as the error to -1. The last call passes null for both out-parameters together.
    auto bytes = [](const char* name, std::function<const char*(int32_t*, int32_t*)> call) {
        return NoContextCase { name, [call] {
                                  int32_t size = 7;
                                  int32_t err = 7;
                                  EXPECT_EQ(call(&size, &err), nullptr);
                                  EXPECT_EQ(size, 0);
                                  EXPECT_EQ(err, -1);
                                  EXPECT_EQ(call(nullptr, nullptr), nullptr);
                              } };
    };
    // Results are widened to int64_t, so one helper serves functions of different integer widths.
    auto status = [](const char* name, int64_t expected, std::function<int64_t()> call) {
        return NoContextCase { name, [=] { EXPECT_EQ(call(), expected); } };
    };
    // Compares the pointer itself with null, so an empty string would fail the check.
    auto text = [](const char* name, std::function<const char*()> call) {
        return NoContextCase { name, [=] { EXPECT_EQ(call(), nullptr); } };
    };
    // For functions without a result to compare: the row passes if the call comes back, unless the
    // callable has expectations of its own, as expectFixedValues does.
    auto returns = [](const char* name, std::function<void()> call) { return NoContextCase { name, call }; };

    return {
        status("hvs_init", -1, [iniPath] { return hvs_init(iniPath.c_str()); }),
        status("hvs_start", -1, [] { return hvs_start(1, kVersions); }),
        returns("hvs_stop", [] { hvs_stop(); }),
        { "hvs_get_connection_state",
            [] {
                int32_t version = 7;
                EXPECT_EQ(hvs_get_connection_state(&version), 0);
                // Unlike the error out-parameters above, this one keeps its 7: without a context
                // there is no version to report, and 0 must not be written in its place.
                EXPECT_EQ(version, 7);
                EXPECT_EQ(hvs_get_connection_state(nullptr), 0);
            } },
        returns("hvs_cleanup", [] { hvs_cleanup(); }),
        // These three never need a context: the same values as before init.
        returns("hvs_get_error_code_description", expectFixedValues),
        status("hvs_get_library_version", HVS_VERSION, [] { return hvs_get_library_version(); }),
        { "halvo_get_library_version", [] { EXPECT_STREQ(halvo_get_library_version(), HVS_VERSION_STRING); } },
        returns("hvs_msgin_clear", [] { hvs_msgin_clear(); }),
        status("hvs_msgin_count", 0, [] { return hvs_msgin_count(); }),
        status("hvs_msgin_wait", -1, [] { return hvs_msgin_wait(-1); }),
        status("hvs_msgin_get_next", -1, [] { return hvs_msgin_get_next(); }),
        status("hvs_msgin_type", 0, [] { return hvs_msgin_type(); }),
        status("hvs_msgin_id", 0, [] { return hvs_msgin_id(); }),
        status("hvs_msgin_version", 0, [] { return hvs_msgin_version(); }),
        text("hvs_msgin_command", [] { return hvs_msgin_command(); }),
        status("hvs_msgin_error_code", -1, [] { return hvs_msgin_error_code(); }),
        text("hvs_msgin_error_text", [] { return hvs_msgin_error_text(); }),
        errOnly("hvs_msgin_get_param_i32", [](int32_t* err) { return hvs_msgin_get_param_i32("p", err); }),
        errOnly("hvs_msgin_get_param_i64", [](int32_t* err) { return hvs_msgin_get_param_i64("p", err); }),
        bytes("hvs_msgin_get_param_utf8_string",
            [](int32_t* size, int32_t* err) { return hvs_msgin_get_param_utf8_string("p", size, err); }),
        bytes("hvs_msgin_get_param_binary",
            [](int32_t* size, int32_t* err) { return hvs_msgin_get_param_binary("p", size, err); }),
        errOnly("hvs_msgin_get_array_size", [](int32_t* err) { return hvs_msgin_get_array_size("a", err); }),
        errOnly("hvs_msgin_get_array_item_i32", [](int32_t* err) { return hvs_msgin_get_array_item_i32("a", 0, err); }),
        errOnly("hvs_msgin_get_array_item_i64", [](int32_t* err) { return hvs_msgin_get_array_item_i64("a", 0, err); }),
        bytes("hvs_msgin_get_array_item_utf8_string",
            [](int32_t* size, int32_t* err) { return hvs_msgin_get_array_item_utf8_string("a", 0, size, err); }),
        bytes("hvs_msgin_get_array_item_binary",
            [](int32_t* size, int32_t* err) { return hvs_msgin_get_array_item_binary("a", 0, size, err); }),
        status("hvs_msgin_get_param_count", 0, [] { return hvs_msgin_get_param_count(); }),
        { "hvs_msgin_get_param_name",
            [] {
                int32_t size = 7;
                EXPECT_EQ(hvs_msgin_get_param_name(0, &size), nullptr);
                // This getter has no error out-parameter, so the null result and the zeroed size
                // are the whole failure signal.
                EXPECT_EQ(size, 0);
                EXPECT_EQ(hvs_msgin_get_param_name(0, nullptr), nullptr);
            } },
        status("hvs_msgin_get_param_kind", HVS_KIND_NONE, [] { return hvs_msgin_get_param_kind("p"); }),
        status("hvs_msgout_create_new_response", -1, [] { return hvs_msgout_create_new_response(0, "e"); }),
        status("hvs_msgout_create_new_signal", -1, [] { return hvs_msgout_create_new_signal(1, "s"); }),
        status("hvs_msgout_set_param_i32", -1, [] { return hvs_msgout_set_param_i32("p", 1); }),
        status("hvs_msgout_set_param_i64", -1, [] { return hvs_msgout_set_param_i64("p", 1); }),
        status("hvs_msgout_set_param_utf8_string", -1, [] { return hvs_msgout_set_param_utf8_string("p", "v", -1); }),
        status("hvs_msgout_set_param_binary", -1, [] { return hvs_msgout_set_param_binary("p", "v", 1); }),
        status("hvs_msgout_set_empty_array", -1, [] { return hvs_msgout_set_empty_array("a"); }),
        status("hvs_msgout_add_array_item_i32", -1, [] { return hvs_msgout_add_array_item_i32("a", 1); }),
        status("hvs_msgout_add_array_item_i64", -1, [] { return hvs_msgout_add_array_item_i64("a", 1); }),
        status("hvs_msgout_add_array_item_utf8_string", -1,
            [] { return hvs_msgout_add_array_item_utf8_string("a", "v", -1); }),
        status("hvs_msgout_add_array_item_binary", -1, [] { return hvs_msgout_add_array_item_binary("a", "v", 1); }),
        { "hvs_msgout_send",
            [] {
                int32_t id = 7;
                EXPECT_EQ(hvs_msgout_send(&id), -1);
                // A failed send leaves the caller's variable alone, so the return value is the
                // only thing to test.
                EXPECT_EQ(id, 7);
                EXPECT_EQ(hvs_msgout_send(nullptr), -1);
            } },
        { "hvs_msgout_send_get_next",
            [] {
                int32_t id = 7;
                int32_t next = 7;
                EXPECT_EQ(hvs_msgout_send_get_next(&id, &next), -1);
                EXPECT_EQ(id, 7);
                EXPECT_EQ(next, 7);
                EXPECT_EQ(hvs_msgout_send_get_next(nullptr, nullptr), -1);
            } },
        status("hvs_msgout_has_undelivered", -1, [] { return hvs_msgout_has_undelivered(); }),
        status("hvs_get_listen_port", 0, [] { return hvs_get_listen_port(); }),
        { "hvs_get_last_error",
            [] {
                // Fails for want of a context and so sets the error that the next line reads; the
                // row then does not depend on which row ran before it.
                hvs_msgin_count();
                EXPECT_EQ(hvs_get_last_error(), HVS_ERR_NO_CONTEXT);
            } },
        // The counters outlive the context: the totals stay readable.
        { "hvs_get_counter",
            [] {
                EXPECT_EQ(hvs_get_counter(HVS_COUNTER_CONNECTIONS_ADMITTED), 0);
                // A successful read resets the last error, even though the row before this one
                // left HVS_ERR_NO_CONTEXT behind.
                EXPECT_EQ(hvs_get_last_error(), 0);
                // HVS_COUNTER_COUNT is one past the last valid index. The error is the one for an
                // unknown counter, not the one for a missing context, since counters need none.
                EXPECT_EQ(hvs_get_counter(HVS_COUNTER_COUNT), -1);
                EXPECT_EQ(hvs_get_last_error(), HVS_ERR_UNKNOWN_COUNTER);
            } },
    };
}

// Shared by the table row, which runs after clean-up, and by the test that calls it both before
// init and after clean-up, so the values are held to be the same at each of these points.
void expectFixedValues()
{
    // Only 0 and 1 have texts of their own. The neighbours 2 and -1 and both ends of the int32_t
    // range must reach the fallback text.
    const struct
    {
        int32_t code;
        const char* description;
    } descriptions[] = {
        { 0, "OK (no error)" },
        { 1, "Generic error" },
        { 2, "Unknown error" },
        { -1, "Unknown error" },
        { INT32_MIN, "Unknown error" },
        { INT32_MAX, "Unknown error" },
    };
    for (const auto& row : descriptions)
        EXPECT_STREQ(hvs_get_error_code_description(row.code), row.description) << "code " << row.code;
    // The literal pins the number itself, while the macro on the next line ties the built library
    // to the header. A version change has to update the literals here and in the string check
    // below.
    EXPECT_EQ(hvs_get_library_version(), 30000);
    EXPECT_EQ(hvs_get_library_version(), HVS_VERSION);
    EXPECT_STREQ(halvo_get_library_version(), "3.0.0");
    EXPECT_STREQ(halvo_get_library_version(), HVS_VERSION_STRING);
}

// The names of the functions the public header declares, one declaration a line.
std::vector<std::string> declaredFunctions()
{
    // If the header can't be opened, the loop reads nothing and the result is empty; the caller
    // asserts against that.
    std::ifstream header(HALVO_PUBLIC_HEADER);
    // Takes the last word before the first parenthesis: "HVS_EXPORT int32_t hvs_init(const char*
    // path);" gives "hvs_init". The anchor skips a line such as "#define HVS_EXPORT", and the word
    // boundary stops the greedy part from swallowing the start of the name.
    const std::regex declaration(R"(^HVS_EXPORT\s[^(]*\b(\w+)\s*\()");
    std::vector<std::string> names;
    std::smatch match;
    for (std::string line; std::getline(header, line);) {
        if (std::regex_search(line, match, declaration))
            names.push_back(match[1].str());
    }
    // Sorted because the caller compares whole vectors. Duplicates are kept, so a name listed
    // twice on one side only is a mismatch.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Lifecycle, AfterCleanupEveryFunctionGivesItsNoContextValue)
{
    Sandbox box;
    std::vector<std::string> covered;
    // Building the table only stores the callables; no library function runs in the parent process
    // here.
    for (const NoContextCase& row : noContextCases(box.iniPath))
        covered.push_back(row.function);
    std::sort(covered.begin(), covered.end());
    const std::vector<std::string> declared = declaredFunctions();
    ASSERT_FALSE(declared.empty()) << "the public header was not read";
    // Fails on a missing, a surplus or a repeated row. It is not fatal, so the behaviour checks
    // below still run.
    EXPECT_EQ(covered, declared) << "every exported function needs a row";

    inFreshProcess([&] {
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        // The server is started so that clean-up has a running one to take down, not just an idle
        // context.
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        hvs_cleanup();
        // Taken after clean-up and before the checks, as the baseline for the comparison at the
        // end of this process.
        const std::vector<std::string> linesAtCleanup = hvtest::logLinesIn(box.logDir);

        for (const NoContextCase& row : noContextCases(box.iniPath)) {
            SCOPED_TRACE(row.function);
            row.check();
        }

        // The table includes hvs_init with a valid configuration for this same directory, so a
        // context that came back would add lines here.
        EXPECT_EQ(hvtest::logLinesIn(box.logDir), linesAtCleanup) << "the context does not come back after clean-up";
    });
    const std::vector<std::string> lines = hvtest::logLinesIn(box.logDir);
    const std::vector<std::string> entries = hvtest::logEntries(lines);
    EXPECT_EQ(hvtest::logFilesIn(box.logDir).size(), 1u);
    EXPECT_EQ(countOf(entries, "INFO HALVO Server Cleanup..."), 1);
    EXPECT_EQ(countOf(entries, "INFO HALVO Server Cleanup Completed"), 1);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(startsWith(lines.back(), "LOG FILE SHUTDOWN AT: ")) << joinLines(lines);
}

namespace {

struct CleanupLogCase
{
    // Also becomes the suffix of the generated test name, so it must be unique among the rows and
    // free of spaces.
    const char* name;
    // Run in the scenario's process before clean-up; it makes no hvs_stop call of its own.
    std::function<void(const Sandbox&)> before;
    // The last entries of the log: what clean-up wrote.
    std::vector<std::string> tail;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type; without it, failures would show the row as raw bytes.
void PrintTo(const CleanupLogCase& row, std::ostream* out)
{
    *out << row.name;
}

class CleanupLog : public ::testing::TestWithParam<CleanupLogCase>
{
};

} // namespace

// The operator's record of a clean-up: the server's deletion traces its Stop once, with no call
// that the host did not make, then the clean-up's own lines.
TEST_P(CleanupLog, TracesTheStopOnceThenItsOwnLines)
{
    const CleanupLogCase& row = GetParam();
    Sandbox box;
    inFreshProcess([&] {
        row.before(box);
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    // Must be fatal: with fewer entries than the tail has, the subtraction below would step in
    // front of begin().
    ASSERT_GE(entries.size(), row.tail.size()) << joinLines(entries);
    // Compares just the end of the log: the "Listening" row has six tail entries, so the last six
    // are taken and anything earlier is ignored.
    EXPECT_EQ(std::vector<std::string>(entries.end() - std::ptrdiff_t(row.tail.size()), entries.end()), row.tail)
        << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO (hvs_stop() invoke...)"), 0) << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO (hvs_stop() return)"), 0) << joinLines(entries);
    // Counts over the whole log, so a second Stop ahead of the tail is caught too. The expected
    // count comes from the row: 1 for "Listening" and "NotStarted", 0 for "NoServer".
    EXPECT_EQ(countOf(entries, "INFO command Stop {"), countOf(row.tail, "INFO command Stop {")) << joinLines(entries);
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanupLog,
    ::testing::Values(
        CleanupLogCase { "Listening",
            [](const Sandbox& box) {
                // A failed ASSERT leaves only this lambda; the clean-up in the test body still
                // runs.
                ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
                ASSERT_EQ(hvs_start(1, kVersions), 0);
            },
            { "INFO command Stop {", "INFO (disconnecting)", "INFO state: [listening]->[stopped]",
                "INFO } (command Stop)", "INFO HALVO Server Cleanup...", "INFO HALVO Server Cleanup Completed" } },
        CleanupLogCase { "NotStarted", [](const Sandbox& box) { ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0); },
            { "INFO command Stop {", "INFO } (command Stop)", "INFO HALVO Server Cleanup...",
                "INFO HALVO Server Cleanup Completed" } },
        CleanupLogCase { "NoServer",
            [](const Sandbox& box) {
                // Keeps the sandbox's log directory, so the refusal is logged where the test
                // reads. Only the port is spoiled, which makes init return -1 with no server to
                // stop, yet clean-up still writes its own two lines.
                hvtest::IniConfig refused = hvtest::loopbackConfig(box.port, box.logDir);
                refused.port = "not a port";
                ASSERT_EQ(hvs_init(box.writeIni("refused.ini", refused).c_str()), -1);
            },
            { "ERROR Port is incorrect",
                "WARNING network/port=not a port: a whole decimal number from 0 to 65535 is required",
                "INFO HALVO Server Cleanup...", "INFO HALVO Server Cleanup Completed" } }),
    [](const ::testing::TestParamInfo<CleanupLogCase>& rowInfo) { return std::string(rowInfo.param.name); });

TEST(Lifecycle, SecondInitKeepsTheLogFileAndTheFirstConfiguration)
{
    Sandbox box;
    uint16_t otherPort = hvtest::freeLoopbackPort();
    // Two requests for a free port may give the same number, so up to ten more are made; the
    // assertion below catches the case where none differed.
    for (int attempt = 0; otherPort == box.port && attempt < 10; ++attempt)
        otherPort = hvtest::freeLoopbackPort();
    ASSERT_NE(otherPort, box.port);
    const std::string otherLogDir = box.dir.file("other/logs");
    const std::string otherIni = box.writeIni("other.ini", hvtest::loopbackConfig(otherPort, otherLogDir));

    inFreshProcess([&] {
        EXPECT_EQ(hvs_init(box.iniPath.c_str()), 0);
        // Returns 0 although the configuration is not taken over, so the return value alone
        // doesn't tell which one is in force; the port probes and the log do.
        EXPECT_EQ(hvs_init(otherIni.c_str()), 0);
        EXPECT_TRUE(std::filesystem::is_directory(otherLogDir)) << "the second call still creates its log directory";
        ASSERT_EQ(hvs_start(1, kVersions), 0);
        EXPECT_TRUE(hvtest::loopbackAccepts(box.port));
        EXPECT_FALSE(hvtest::loopbackAccepts(otherPort));
        hvs_cleanup();
    });
    EXPECT_EQ(hvtest::logFilesIn(box.logDir).size(), 1u);
    // The directory exists by now, but no log file was opened in it.
    EXPECT_TRUE(hvtest::logFilesIn(otherLogDir).empty());
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_EQ(countOf(entries, "INFO Port: " + std::to_string(box.port)), 1) << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO Port: " + std::to_string(otherPort)), 0) << joinLines(entries);
}

TEST(Lifecycle, FirstCallOtherThanInitPutsTheLogIntoTheCurrentDirectory)
{
    Sandbox box;
    inFreshProcess([&] {
        // Has to come before the first library call, since that call settles where the log goes.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        int32_t version = 7;
        EXPECT_EQ(hvs_get_connection_state(&version), 0);
        EXPECT_EQ(version, 7) << "no server yet: the out-parameter is not written";
        EXPECT_EQ(hvs_init(box.iniPath.c_str()), 0);
        hvs_cleanup();
    });
    // The later init succeeded and named this directory, but the log already had its place.
    EXPECT_TRUE(hvtest::logFilesIn(box.logDir).empty());
    ASSERT_EQ(hvtest::logFilesIn(box.dir.path()).size(), 1u);
    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    // Shows that init still read its configuration, and wrote about it into the log that was
    // already open.
    EXPECT_EQ(countOf(entries, "INFO Host: 127.0.0.1"), 1) << joinLines(entries);
}

TEST(Lifecycle, DescriptionsAndVersionsNeedNoContext)
{
    Sandbox box;
    inFreshProcess([&] {
        // Puts a log created too early inside the sandbox, where the last check of this test would
        // find it.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        expectFixedValues();
        for (int32_t which = 0; which < HVS_COUNTER_COUNT; ++which)
            EXPECT_EQ(hvs_get_counter(which), 0) << "counter " << which;
        // The first call here that creates the context, so the log must land in the configured
        // directory and not in the current one.
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        hvs_cleanup();
        expectFixedValues();
    });
    EXPECT_EQ(hvtest::logFilesIn(box.logDir).size(), 1u) << "a version or counter query must not create the context";
    EXPECT_TRUE(hvtest::logFilesIn(box.dir.path()).empty());
}
