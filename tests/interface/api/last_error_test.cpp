// The calling thread's last error: each code from the call that causes it, with its text; a
// failure followed by a success; two threads. The bound port: port 0, and 0 when stopped.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestlog.h"
#include "hvtestport.h"
#include "wirefixture.h"

namespace {

const int32_t kVersions[] = { 1 };

// One row: the code, its text, and a scenario (in a fresh process) whose last call gives it.
struct ErrorRow
{
    // Used as the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    int32_t code;
    const char* description;
    std::function<void()> causeIt;
};

// gtest uses this to print the row when a test fails; without it the output would be the bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const ErrorRow& row)
{
    return out << row.name;
}

// Reading the last error does not change it, so the second call, made for the failure text, sees
// the same code as the first.
void expectLastError(int32_t code)
{
    EXPECT_EQ(hvs_get_last_error(), code) << hvs_get_error_code_description(hvs_get_last_error());
}

// hvs_init with a configuration that adds one setting; -1 and `code` expected.
std::function<void()> refusedSetting(std::string key, std::string value, int32_t code)
{
    // Captures by copy, because the scenario runs long after this function has returned and its
    // parameters are gone.
    return [=] {
        Sandbox box;
        hvtest::IniConfig config = hvtest::loopbackConfig(box.port, box.logDir);
        config.extra.push_back({ key, value });
        const std::string path = box.writeIni("refused.ini", config);
        EXPECT_EQ(hvs_init(path.c_str()), -1);
        // Must come before hvs_cleanup, which succeeds here and sets the last error back to 0.
        expectLastError(code);
        hvs_cleanup();
    };
}

// Replaces both the host and the port. Each row keeps one of them valid, so the code can come only
// from the other: 65536, for example, is one above the highest port and is paired with a good
// address.
std::function<void()> refusedAddress(std::optional<std::string> host, std::optional<std::string> port, int32_t code)
{
    return [=] {
        Sandbox box;
        hvtest::IniConfig config = hvtest::loopbackConfig(box.port, box.logDir);
        config.host = host;
        config.port = port;
        const std::string path = box.writeIni("refused.ini", config);
        EXPECT_EQ(hvs_init(path.c_str()), -1);
        expectLastError(code);
        hvs_cleanup();
    };
}

// A started server in a temporary directory whose configuration listens on `port`.
void initAndStartOn(const Sandbox& box, const std::string& port, int32_t expectedStart)
{
    // Leaves the library initialised, so the caller can look at the last error and must then call
    // hvs_cleanup. A failed ASSERT ends only this helper; the caller goes on, but the child still
    // reports the failure.
    hvtest::IniConfig config = hvtest::loopbackConfig(box.port, box.logDir);
    config.port = port;
    const std::string path = box.writeIni("listen.ini", config);
    ASSERT_EQ(hvs_init(path.c_str()), 0);
    EXPECT_EQ(hvs_start(1, kVersions), expectedStart);
}

// A connected client has sent one REQ, now the current incoming message: "n" an I32, "a" an
// I32 array of two items.
void withCurrentRequest(const std::function<void()>& read)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    HvMsg req = HvClientMsg::makeRequest(1, "r");
    req.setParamI32("n", 5);
    req.addArrayItemI32("a", 1);
    req.addArrayItemI32("a", 2);
    ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(req));
    WireNotice notice;
    // Waits up to five seconds for the REQ to arrive. The type check that follows needs it to be
    // the first message in the queue.
    ASSERT_TRUE(host.nextMessage(&notice, 5000));
    ASSERT_EQ(notice.type, HVS_MSG_REQ);
    // Runs while host and client still exist, so the getters called in it find both the context
    // and the current message.
    read();
}

// Runs while gtest sets up its tests, in the parent process. It must only build the scenarios: a
// library call made here would create the context in the parent and not in the child of one row.
std::vector<ErrorRow> errorRows()
{
    return {
        { "NoContext", HVS_ERR_NO_CONTEXT, "No library context (its set-up failed, or hvs_cleanup() has run)",
            [] {
                Sandbox box;
                ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
                hvs_cleanup();
                // The count is 0 here just as for an empty queue; only the last error shows that
                // there is no context.
                EXPECT_EQ(hvs_msgin_count(), 0);
                expectLastError(HVS_ERR_NO_CONTEXT);
            } },
        { "NoServer", HVS_ERR_NO_SERVER, "No server (hvs_init() has not succeeded)",
            [] {
                Sandbox box;
                // No configuration file is read in this scenario, so a log would go to the current
                // directory; the guard makes that the temporary one.
                hvtest::CurrentDirectoryGuard cwd(box.dir.path());
                EXPECT_EQ(hvs_start(1, kVersions), -1);
                expectLastError(HVS_ERR_NO_SERVER);
                hvs_stop();
                expectLastError(HVS_ERR_NO_SERVER);
                hvs_cleanup();
            } },
        { "ConfigFileMissing", HVS_ERR_CONFIG_FILE, "Configuration file missing or unreadable",
            [] {
                Sandbox box;
                const std::string missing = box.dir.file("missing.ini");
                hvtest::CurrentDirectoryGuard cwd(box.dir.path());
                // A missing file is read as one without settings, so the host is reported as
                // incorrect too. The last error still names the file, the first cause, and not
                // HVS_ERR_CONFIG_HOST. The log, read after the clean-up, shows both steps.
                EXPECT_EQ(hvs_init(missing.c_str()), -1);
                expectLastError(HVS_ERR_CONFIG_FILE);
                hvs_cleanup();
                const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
                EXPECT_TRUE(containsInOrder(entries,
                    { "WARNING Configuration file not found: \"" + missing + "\"",
                        "INFO Host: ", "ERROR Host is incorrect" }))
                    << joinLines(entries);
            } },
        { "ConfigHost", HVS_ERR_CONFIG_HOST, "Invalid setting network/host",
            refusedAddress(std::string("localhost"), std::string("47000"), HVS_ERR_CONFIG_HOST) },
        { "ConfigPort", HVS_ERR_CONFIG_PORT, "Invalid setting network/port",
            refusedAddress(std::string("127.0.0.1"), std::string("65536"), HVS_ERR_CONFIG_PORT) },
        { "ConfigMaxLineSize", HVS_ERR_CONFIG_MAX_LINE_SIZE, "Invalid setting network/max_line_size",
            refusedSetting("network/max_line_size", "0", HVS_ERR_CONFIG_MAX_LINE_SIZE) },
        { "ConfigMaxQueuedMessages", HVS_ERR_CONFIG_MAX_QUEUED_MESSAGES, "Invalid setting network/max_queued_messages",
            refusedSetting("network/max_queued_messages", "-1", HVS_ERR_CONFIG_MAX_QUEUED_MESSAGES) },
        { "ConfigMaxQueuedBytes", HVS_ERR_CONFIG_MAX_QUEUED_BYTES, "Invalid setting network/max_queued_bytes",
            refusedSetting("network/max_queued_bytes", "lots", HVS_ERR_CONFIG_MAX_QUEUED_BYTES) },
        { "ConfigMaxUnsentBytes", HVS_ERR_CONFIG_MAX_UNSENT_BYTES, "Invalid setting network/max_unsent_bytes",
            refusedSetting("network/max_unsent_bytes", "0", HVS_ERR_CONFIG_MAX_UNSENT_BYTES) },
        { "ConfigTraceMessages", HVS_ERR_CONFIG_TRACE_MESSAGES, "Invalid setting log/trace_messages",
            refusedSetting("log/trace_messages", "yes", HVS_ERR_CONFIG_TRACE_MESSAGES) },
        { "ConfigMaxFiles", HVS_ERR_CONFIG_MAX_FILES, "Invalid setting log/max_files",
            refusedSetting("log/max_files", "-1", HVS_ERR_CONFIG_MAX_FILES) },
        { "ConfigExitNotice", HVS_ERR_CONFIG_EXIT_NOTICE, "Invalid setting log/exit_notice",
            refusedSetting("log/exit_notice", "off", HVS_ERR_CONFIG_EXIT_NOTICE) },
        { "ConfigLogLevel", HVS_ERR_CONFIG_LOG_LEVEL, "Invalid setting log/level",
            refusedSetting("log/level", "warning", HVS_ERR_CONFIG_LOG_LEVEL) },
        { "AddressInUse", HVS_ERR_ADDRESS_IN_USE, "Address in use",
            [] {
                Sandbox box;
                // Occupies the port before the server tries to listen on it, so the start fails
                // although the configuration itself is valid.
                hvtest::LoopbackPortHolder holder(box.port);
                initAndStartOn(box, std::to_string(box.port), -1);
                expectLastError(HVS_ERR_ADDRESS_IN_USE);
                holder.release();
                // Needs no new hvs_init: the failed start left the server initialised, and only
                // the port had to become free.
                EXPECT_EQ(hvs_start(1, kVersions), 0) << "a later start may succeed";
                expectLastError(0);
                hvs_cleanup();
            } },
        { "AddressNotPermitted", HVS_ERR_ADDRESS_NOT_PERMITTED, "Address not permitted",
            [] {
                Sandbox box;
                if (geteuid() == 0) {
                    // Root may bind port 1: the scenario runs as nobody, with a log it may write.
                    chmod(box.dir.path().c_str(), 0777);
                    // The group has to change first, because after setuid the process no longer
                    // has the right to change it. Neither is undone, which is acceptable because
                    // the process ends with this scenario.
                    ASSERT_EQ(setgid(65534), 0);
                    ASSERT_EQ(setuid(65534), 0);
                }
                initAndStartOn(box, "1", -1);
                expectLastError(HVS_ERR_ADDRESS_NOT_PERMITTED);
                hvs_cleanup();
            } },
        { "ListenFailed", HVS_ERR_LISTEN, "Listening failed",
            [] {
                Sandbox box;
                ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
                // No descriptor left for the listening socket: a failure that is neither of the two above.
                rlimit saved {};
                ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
                // dup returns the lowest free descriptor number, so every number below it is in
                // use. As the limit is one above the highest number allowed, setting it to this
                // value leaves none: with 0 to 5 open, dup gives 6, and a limit of 6 refuses the
                // next descriptor.
                const int lowestFree = dup(0);
                ASSERT_GE(lowestFree, 0);
                close(lowestFree);
                rlimit tight = saved;
                // Only the soft limit is lowered. The hard limit stays, so the old value can be
                // restored without special rights.
                tight.rlim_cur = static_cast<rlim_t>(lowestFree);
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
                const int32_t started = hvs_start(1, kVersions);
                // Both results are stored and checked only after the limit is back, so that
                // reporting a failure does not itself run out of descriptors.
                const int32_t reason = hvs_get_last_error();
                setrlimit(RLIMIT_NOFILE, &saved);
                EXPECT_EQ(started, -1);
                EXPECT_EQ(reason, HVS_ERR_LISTEN) << hvs_get_error_code_description(reason);
                hvs_cleanup();
            } },
        { "NotConnected", HVS_ERR_NOT_CONNECTED, "Not connected",
            [] {
                WireHost host;
                ASSERT_TRUE(host.running());
                // Creating a message needs no connection; only sending it does.
                ASSERT_EQ(hvs_msgout_create_new_signal(1, "s"), 0);
                int32_t id = 7;
                EXPECT_EQ(hvs_msgout_send(&id), -1);
                expectLastError(HVS_ERR_NOT_CONNECTED);
            } },
        { "WrongVersion", HVS_ERR_WRONG_VERSION, "Wrong version (not the agreed one)",
            [] {
                WireHost host;
                ASSERT_TRUE(host.running());
                std::unique_ptr<HvClient> client = host.connectClient();
                ASSERT_TRUE(client);
                // Creating a message for version 2 succeeds. The version is compared with the
                // agreed one when the message is sent, so that is where the error appears.
                ASSERT_EQ(hvs_msgout_create_new_signal(2, "s"), 0);
                EXPECT_EQ(hvs_msgout_send(nullptr), -1);
                expectLastError(HVS_ERR_WRONG_VERSION);
            } },
        { "BacklogFull", HVS_ERR_BACKLOG_FULL, "Output backlog full (network/max_unsent_bytes)",
            [] {
                WireHostOptions options;
                // With a limit of one byte, the backlog counts as full as soon as the kernel stops
                // taking everything that is sent.
                options.extraKeys.append(qMakePair(QByteArray("network/max_unsent_bytes"), QByteArray("1")));
                WireHost host(options);
                ASSERT_TRUE(host.running());
                std::unique_ptr<HvClient> client = host.connectClient();
                ASSERT_TRUE(client);
                // The client reads nothing: once the kernel's buffers are full, bytes stay unsent.
                const QByteArray megabyte(1024 * 1024, 'x');
                int32_t sent = 0;
                // Stops at the first refused send. The bound of 256 messages of one megabyte each
                // keeps the test finite if no send is ever refused.
                for (int i = 0; i < 256 && sent == 0; ++i) {
                    ASSERT_EQ(hvs_msgout_create_new_signal(1, "big"), 0);
                    hvs_msgout_set_param_binary("b", megabyte.constData(), megabyte.size());
                    sent = hvs_msgout_send(nullptr);
                }
                EXPECT_EQ(sent, -1);
                expectLastError(HVS_ERR_BACKLOG_FULL);
            } },
        { "NoMessage", HVS_ERR_NO_MESSAGE, "No current message",
            [] {
                WireHost host;
                ASSERT_TRUE(host.running());
                EXPECT_EQ(hvs_msgin_get_next(), -1);
                expectLastError(HVS_ERR_NO_MESSAGE);
                // A response is made from the current message, so without one it cannot even be
                // created, unlike the signal below.
                EXPECT_EQ(hvs_msgout_create_new_response(0, nullptr), -1);
                expectLastError(HVS_ERR_NO_MESSAGE);
                ASSERT_EQ(hvs_msgout_create_new_signal(1, "s"), 0);
                EXPECT_EQ(hvs_msgout_has_undelivered(), 0);
                // Leaves a different code on purpose, so that the HVS_ERR_NO_MESSAGE expected
                // further down must come from the getter and not from an earlier call.
                EXPECT_EQ(hvs_msgout_send(nullptr), -1);
                expectLastError(HVS_ERR_NOT_CONNECTED);
                int32_t err = 0;
                // 0 is also a valid parameter value, so the caller has to tell a failure by err or
                // by the last error.
                EXPECT_EQ(hvs_msgin_get_param_i32("n", &err), 0);
                EXPECT_EQ(err, -1);
                expectLastError(HVS_ERR_NO_MESSAGE);
                // Asking for the type without a message is not an error: HVS_MSG_NONE is a proper
                // answer, and the call sets the last error back to 0.
                EXPECT_EQ(hvs_msgin_type(), HVS_MSG_NONE);
                expectLastError(0);
            } },
        { "ParamMissing", HVS_ERR_PARAM_MISSING, "Parameter missing",
            [] {
                withCurrentRequest([] {
                    int32_t size = 7;
                    // A missing string comes back as an empty one and not as a null pointer. The
                    // size starts at 7 to show that the call sets it, and the error pointer may be
                    // null.
                    EXPECT_STREQ(hvs_msgin_get_param_utf8_string("absent", &size, nullptr), "");
                    EXPECT_EQ(size, 0);
                    expectLastError(HVS_ERR_PARAM_MISSING);
                    EXPECT_EQ(hvs_msgin_get_array_item_i32("absent", 0, nullptr), 0);
                    expectLastError(HVS_ERR_PARAM_MISSING);
                });
            } },
        { "WrongKind", HVS_ERR_WRONG_KIND, "Wrong kind",
            [] {
                withCurrentRequest([] {
                    int32_t err = 0;
                    // The parameter is an I32 and is not widened: reading it as an I64 fails even
                    // though the value 5 would fit.
                    EXPECT_EQ(hvs_msgin_get_param_i64("n", &err), 0);
                    EXPECT_EQ(err, -1);
                    expectLastError(HVS_ERR_WRONG_KIND);
                    // Single values and arrays are kept apart in both directions: "n" has no array
                    // size, and "a" cannot be read as a single value.
                    EXPECT_EQ(hvs_msgin_get_array_size("n", nullptr), 0);
                    expectLastError(HVS_ERR_WRONG_KIND);
                    EXPECT_EQ(hvs_msgin_get_param_i32("a", nullptr), 0);
                    expectLastError(HVS_ERR_WRONG_KIND);
                    // Index 1 exists, so it is the kind of the item that is refused here.
                    EXPECT_EQ(hvs_msgin_get_array_item_binary("a", 1, nullptr, nullptr), std::string());
                    expectLastError(HVS_ERR_WRONG_KIND);
                    // A response answers a REQ; the BRK notice of the stop is not one.
                    hvs_stop();
                    // Moves on from the REQ to the notice left by the stop. There is a current
                    // message again, so the refusal below is about its kind and not
                    // HVS_ERR_NO_MESSAGE.
                    ASSERT_EQ(hvs_msgin_get_next(), 0);
                    ASSERT_EQ(hvs_msgin_type(), HVS_MSG_BRK);
                    EXPECT_EQ(hvs_msgout_create_new_response(0, nullptr), -1);
                    expectLastError(HVS_ERR_WRONG_KIND);
                });
            } },
        { "IndexOutOfRange", HVS_ERR_INDEX_OUT_OF_RANGE, "Index out of range",
            [] {
                withCurrentRequest([] {
                    int32_t err = 0;
                    // Index 1 is the last of the two items and holds 2. The success also clears
                    // the last error before the bad indexes are tried.
                    EXPECT_EQ(hvs_msgin_get_array_item_i32("a", 1, &err), 2);
                    EXPECT_EQ(err, 0);
                    expectLastError(0);
                    // Takes the first index past the end, the one before the start and both ends
                    // of the type, where careless index arithmetic would overflow.
                    for (const int32_t index : { 2, -1, INT32_MAX, INT32_MIN }) {
                        // The items are I32 but are asked for as I64. The index is judged first,
                        // so the code is the one for the range and not HVS_ERR_WRONG_KIND.
                        EXPECT_EQ(hvs_msgin_get_array_item_i64("a", index, &err), 0) << index;
                        expectLastError(HVS_ERR_INDEX_OUT_OF_RANGE);
                    }
                    EXPECT_EQ(hvs_msgin_get_array_size("a", nullptr), 2);
                    expectLastError(0);
                });
            } },
        { "BadArgument", HVS_ERR_BAD_ARGUMENT, "Bad argument",
            [] {
                Sandbox box;
                hvtest::CurrentDirectoryGuard cwd(box.dir.path());
                EXPECT_EQ(hvs_init(nullptr), -1);
                expectLastError(HVS_ERR_BAD_ARGUMENT);
                // The refused null path did no lasting harm: the context is still there and a
                // proper path is accepted.
                ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
                // The count and the pointer are each refused alone, with the other argument valid.
                EXPECT_EQ(hvs_start(0, kVersions), -1);
                expectLastError(HVS_ERR_BAD_ARGUMENT);
                EXPECT_EQ(hvs_start(1, nullptr), -1);
                expectLastError(HVS_ERR_BAD_ARGUMENT);
                hvs_cleanup();
            } },
        { "UnknownCounter", HVS_ERR_UNKNOWN_COUNTER, "Unknown counter",
            [] {
                // There is no hvs_init here: counters can be read without a server.
                // HVS_COUNTER_COUNT itself is the first index that is not valid.
                for (const int32_t which : { -1, HVS_COUNTER_COUNT, INT32_MAX, INT32_MIN }) {
                    EXPECT_EQ(hvs_get_counter(which), -1) << "index " << which;
                    expectLastError(HVS_ERR_UNKNOWN_COUNTER);
                    // The highest valid index succeeds and clears the code, so each round shows
                    // that its own bad index set it again.
                    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_COUNT - 1), 0);
                    expectLastError(0);
                }
            } },
    };
}

class ErrorCodeTest : public ::testing::TestWithParam<ErrorRow>
{
};

} // namespace

// The text is checked in the parent, because looking it up needs no context. Only the scenario
// goes to a child, with 25 seconds in place of the default 20.
TEST_P(ErrorCodeTest, TheCallThatCausesItLeavesItsCodeAndItsText)
{
    const ErrorRow& row = GetParam();
    EXPECT_STREQ(hvs_get_error_code_description(row.code), row.description);
    inFreshProcess(row.causeIt, std::chrono::seconds(25));
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorCodeTest, ::testing::ValuesIn(errorRows()),
    [](const ::testing::TestParamInfo<ErrorRow>& rowInfo) { return std::string(rowInfo.param.name); });

TEST(LastError, CodesKeepTheOldTextsAndHaveTextsOfTheirOwn)
{
    EXPECT_STREQ(hvs_get_error_code_description(0), "OK (no error)");
    EXPECT_STREQ(hvs_get_error_code_description(HVS_ERR_GENERIC), "Generic error");
    // Values that belong to no code, including negative ones and the one just after the last code,
    // share a single text.
    EXPECT_STREQ(hvs_get_error_code_description(2), "Unknown error");
    EXPECT_STREQ(hvs_get_error_code_description(-1), "Unknown error");
    EXPECT_STREQ(hvs_get_error_code_description(99), "Unknown error");
    EXPECT_STREQ(hvs_get_error_code_description(HVS_ERR_CONFIG_TLS_FINGERPRINT + 1), "Unknown error");
    std::vector<std::string> texts;
    // Relies on the codes being consecutive, since a gap would give "Unknown error" and fail
    // below. A code added after the last one has to become the new end of this loop, or its text
    // is not checked.
    for (int32_t code = HVS_ERR_NO_CONTEXT; code <= HVS_ERR_CONFIG_TLS_FINGERPRINT; ++code)
        texts.push_back(hvs_get_error_code_description(code));
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NE(texts[i], "Unknown error") << "code " << HVS_ERR_NO_CONTEXT + int32_t(i);
        // Starts after i, so each pair is compared once and no text is compared with itself.
        for (size_t j = i + 1; j < texts.size(); ++j)
            EXPECT_NE(texts[i], texts[j])
                << "codes " << HVS_ERR_NO_CONTEXT + int32_t(i) << " and " << HVS_ERR_NO_CONTEXT + int32_t(j);
    }
}

TEST(LastError, ASucceedingCallSetsItBackToZero)
{
    inFreshProcess([] {
        Sandbox box;
        // Holds only in a fresh process, where this thread has made no failing call before.
        EXPECT_EQ(hvs_get_last_error(), 0) << "nothing has failed yet";
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(hvs_start(0, kVersions), -1);
        expectLastError(HVS_ERR_BAD_ARGUMENT);
        // Asking does not change it, nor do the functions that need no context.
        expectLastError(HVS_ERR_BAD_ARGUMENT);
        hvs_get_error_code_description(0);
        hvs_get_library_version();
        expectLastError(HVS_ERR_BAD_ARGUMENT);
        // A count of 0 is a success, so it clears the code left by the refused start.
        EXPECT_EQ(hvs_msgin_count(), 0);
        expectLastError(0);
        EXPECT_EQ(hvs_msgin_get_next(), -1);
        expectLastError(HVS_ERR_NO_MESSAGE);
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        expectLastError(0);
        hvs_cleanup();
        expectLastError(0);
        // The first clean-up succeeds and leaves 0; the second finds no context any more and says
        // so.
        hvs_cleanup();
        expectLastError(HVS_ERR_NO_CONTEXT);
    });
}

TEST(LastError, EachThreadKeepsItsOwn)
{
    inFreshProcess([] {
        Sandbox box;
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        // Both threads fail before either reads its own last error.
        std::mutex lock;
        std::condition_variable changed;
        int failedCount = 0;
        // Each thread adds itself and then waits until both have. The condition is checked before
        // sleeping, so the thread that comes second does not wait for a signal already sent. After
        // ten seconds a thread goes on alone, which keeps the test from hanging.
        auto bothFailed = [&] {
            std::unique_lock<std::mutex> guard(lock);
            ++failedCount;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return failedCount == 2; });
        };
        // Start at -1, which is neither of the expected codes, so a thread that never stored its
        // result is noticed.
        int32_t first = -1;
        int32_t second = -1;
        std::thread a([&] {
            hvs_start(0, kVersions);
            bothFailed();
            first = hvs_get_last_error();
        });
        std::thread b([&] {
            hvs_msgin_get_next();
            bothFailed();
            second = hvs_get_last_error();
        });
        a.join();
        b.join();
        EXPECT_EQ(first, HVS_ERR_BAD_ARGUMENT);
        EXPECT_EQ(second, HVS_ERR_NO_MESSAGE);
        // The last call of the main thread was the successful hvs_init, so the failures in the
        // other two threads must not show here.
        expectLastError(0);
        hvs_cleanup();
    });
}

TEST(ListenPort, PortZeroGivesTheBoundPortWhichAClientReaches)
{
    inFreshProcess([] {
        Sandbox box;
        // The port is 0 in three situations, and the last error tells them apart:
        // HVS_ERR_NO_SERVER before hvs_init, 0 after a stop, and HVS_ERR_NO_CONTEXT after
        // hvs_cleanup.
        EXPECT_EQ(hvs_get_listen_port(), 0);
        expectLastError(HVS_ERR_NO_SERVER);
        initAndStartOn(box, "0", 0);
        EXPECT_EQ(hvs_get_listen_port(), hvs_get_listen_port());
        const int32_t port = hvs_get_listen_port();
        expectLastError(0);
        ASSERT_GT(port, 0);
        ASSERT_LE(port, 65535);
        // The two checks above guarantee that the value fits into 16 bits, so the cast loses
        // nothing.
        EXPECT_TRUE(hvtest::loopbackAccepts(static_cast<uint16_t>(port)));
        hvs_stop();
        EXPECT_EQ(hvs_get_listen_port(), 0);
        expectLastError(0);
        hvs_cleanup();
        EXPECT_EQ(hvs_get_listen_port(), 0);
        expectLastError(HVS_ERR_NO_CONTEXT);
    });
}

TEST(ListenPort, ConfiguredPortWhileConnected)
{
    inFreshProcess([] {
        WireHost host;
        ASSERT_TRUE(host.running());
        EXPECT_EQ(hvs_get_listen_port(), host.port());
        std::unique_ptr<HvClient> client = host.connectClient();
        ASSERT_TRUE(client);
        // Asked again with a client connected, because accepting a link must not change the port
        // that is reported.
        EXPECT_EQ(hvs_get_listen_port(), host.port());
    });
}
