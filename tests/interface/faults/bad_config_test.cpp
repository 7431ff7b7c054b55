// Every refused configuration: hvs_init (and then hvs_start) gives -1 and the log names the reason
// in one ERROR line, after what was read up to it; nothing crashes. Each file is tried in a forked
// child with a fresh library. What an accepted read logs is in the interface/api tests.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "halvo_server.h"
#include "hvtestchild.h"
#include "hvtestlog.h"
#include "hvtesttempdir.h"

namespace {

constexpr auto kChildTimeout = std::chrono::seconds(20);
const std::string kHostError = "ERROR Host is incorrect";
const std::string kPortError = "ERROR Port is incorrect";
const std::string kLineSizeError = "ERROR Max line size is incorrect";
const std::string kQueueError = "ERROR Max queued messages is incorrect";
const std::string kQueueBytesError = "ERROR Max queued bytes is incorrect";
const std::string kUnsentError = "ERROR Max unsent bytes is incorrect";
const std::string kTraceError = "ERROR Trace messages is incorrect";
const std::string kMaxFilesError = "ERROR Max files is incorrect";
const std::string kExitNoticeError = "ERROR Exit notice is incorrect";
const std::string kNullPathError = "ERROR Configuration file name is null";

struct BadConfig
{
    const char* name;
    // The file's bytes; no file at all when absent.
    std::optional<std::string> content;
    std::string error;
    // Entries (without time stamps) that come before the error, in this order.
    std::vector<std::string> before = {};
    // A prefix that no entry may start with: what is read after the refused value.
    std::string absentPrefix = {};
    // hvs_init(nullptr) instead of a path.
    bool nullPath = false;
};

std::ostream& operator<<(std::ostream& out, const BadConfig& config)
{
    return out << config.name;
}

std::string network(const std::string& lines)
{
    return "[network]\n" + lines;
}

std::string withPort(const std::string& hostLine)
{
    return network(hostLine + "\nport=47000\n");
}

std::string withHost(const std::string& portLine)
{
    return network("host=127.0.0.1\n" + portLine + "\n");
}

std::string withValidAddress(const std::string& line)
{
    return network("host=127.0.0.1\nport=47000\n" + line + "\n");
}

// Bytes of every value, NUL and line ends included, in an order that repeats only after 4 KiB.
std::string binaryJunk()
{
    std::string bytes;
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(char(state >> 16));
    }
    return bytes;
}

std::string manyKeys()
{
    std::string text = "[network]\n";
    for (int i = 0; i < 100000; ++i)
        text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    return text;
}

std::string utf16(const std::string& ascii)
{
    std::string text = "\xFF\xFE";
    for (const char c : ascii) {
        text.push_back(c);
        text.push_back('\0');
    }
    return text;
}

const std::string kNul(1, '\0');
const std::string kMegabyte(1024 * 1024, '7');

const BadConfig kBadConfigs[] = {
    { "NullPath", std::nullopt, kNullPathError, {}, "INFO Host:", true },
    { "MissingFile", std::nullopt, kHostError, { "INFO Host: " }, "INFO Port:" },
    { "EmptyFile", std::string(), kHostError },
    { "BinaryJunk", binaryJunk(), kHostError },
    { "Utf16File", utf16("[network]\nhost=127.0.0.1\nport=47000\n"), kHostError },
    { "OnlyLogSection", std::string("[log]\nlog_dir=.\n"), kHostError },
    { "KeysOutsideAnySection", std::string("host=127.0.0.1\nport=47000\n"), kHostError },
    { "NetworkWithoutHost", network("port=47000\n"), kHostError, { "INFO Host: " }, "INFO Port:" },
    { "HostEmpty", withPort("host="), kHostError, { "INFO Host: " }, "INFO Port:" },
    { "HostName", withPort("host=localhost"), kHostError, { "INFO Host: localhost" }, "INFO Port:" },
    { "HostMegabyte", withPort("host=" + kMegabyte), kHostError },
    { "HostWithNulBytes", withPort("host=127.0.0.1" + kNul + kNul + "junk"), kHostError },
    { "HostList", withPort("host=127.0.0.1, 127.0.0.2"), kHostError },
    { "HostOctetTooLarge", withPort("host=256.0.0.1"), kHostError },
    { "HostBrokenIpv6", withPort("host=::ffff::1::"), kHostError },
    { "HostWithPort", withPort("host=127.0.0.1:47000"), kHostError },
    { "ManyKeysNoHost", manyKeys(), kHostError },
    { "PortExponent", withHost("port=1e99"), kPortError },
    { "PortNegative", withHost("port=-1"), kPortError, { "INFO Host: 127.0.0.1", "INFO Port: -1" } },
    { "PortTooLarge", withHost("port=65536"), kPortError, { "INFO Port: 65536" } },
    { "PortBeyondInt64", withHost("port=99999999999999999999"), kPortError },
    { "PortText", withHost("port=abc"), kPortError, { "INFO Port: abc" } },
    { "PortMegabyte", withHost("port=" + kMegabyte), kPortError },
    { "PortList", withHost("port=80, 81"), kPortError },
    { "PortHex", withHost("port=0x50"), kPortError },
    { "PortFraction", withHost("port=80.5"), kPortError },
    { "PortWithNulBytes", withHost("port=80" + kNul + "81"), kPortError },
    // Values that a 32-bit reading would wrap into range.
    { "PortWrapsToZero", withHost("port=4294967296"), kPortError },
    { "PortWrapsToValid", withHost("port=4295025611"), kPortError },
    { "PortNegativeWrapsToValid", withHost("port=-4294908981"), kPortError },
    { "LineSizeZero", withValidAddress("max_line_size=0"), kLineSizeError, { "INFO Port: 47000" } },
    { "LineSizeNegative", withValidAddress("max_line_size=-1"), kLineSizeError },
    { "LineSizeExponent", withValidAddress("max_line_size=1e99"), kLineSizeError },
    { "LineSizeBeyondOneBuffer", withValidAddress("max_line_size=1073741825"), kLineSizeError },
    { "LineSizeThreeGigabytes", withValidAddress("max_line_size=3000000000"), kLineSizeError },
    { "QueueZero", withValidAddress("max_queued_messages=0"), kQueueError, { "INFO Port: 47000" } },
    { "QueueNegative", withValidAddress("max_queued_messages=-1"), kQueueError },
    { "QueueText", withValidAddress("max_queued_messages=many"), kQueueError },
    { "QueueBeyondInt32", withValidAddress("max_queued_messages=4294967296"), kQueueError },
    { "QueueWrapsToTwo", withValidAddress("max_queued_messages=4294967298"), kQueueError },
    { "QueueBytesZero", withValidAddress("max_queued_bytes=0"), kQueueBytesError },
    { "QueueBytesText", withValidAddress("max_queued_bytes=lots"), kQueueBytesError },
    { "UnsentBytesNegative", withValidAddress("max_unsent_bytes=-1"), kUnsentError },
    { "UnsentBytesBeyondInt64", withValidAddress("max_unsent_bytes=9223372036854775808"), kUnsentError },
    // Booleans take only true, false, 1 and 0.
    { "TraceYes", withValidAddress("[log]\ntrace_messages=yes"), kTraceError, { "INFO Port: 47000" } },
    { "TraceCapitalised", withValidAddress("[log]\ntrace_messages=True"), kTraceError },
    { "TraceTwo", withValidAddress("[log]\ntrace_messages=2"), kTraceError },
    { "TraceEmpty", withValidAddress("[log]\ntrace_messages="), kTraceError },
    { "MaxFilesNegative", withValidAddress("[log]\nmax_files=-1"), kMaxFilesError, { "INFO Port: 47000" } },
    { "MaxFilesText", withValidAddress("[log]\nmax_files=all"), kMaxFilesError },
    { "MaxFilesFraction", withValidAddress("[log]\nmax_files=2.5"), kMaxFilesError },
    { "MaxFilesBeyondInt64", withValidAddress("[log]\nmax_files=9223372036854775808"), kMaxFilesError },
    { "ExitNoticeOff", withValidAddress("[log]\nexit_notice=off"), kExitNoticeError, { "INFO Port: 47000" } },
    { "ExitNoticeFalseCapitalised", withValidAddress("[log]\nexit_notice=FALSE"), kExitNoticeError },
};

class BadConfigTest : public ::testing::TestWithParam<BadConfig>
{
};

// In the child: the log goes to the current directory, the temporary one.
int initWith(const hvtest::TempDir& dir, const BadConfig& config)
{
    hvtest::CurrentDirectoryGuard inDir(dir.path());
    const std::string path = dir.file("bad.ini");
    if (config.content)
        std::ofstream(path, std::ios::binary) << *config.content;
    const int32_t initResult = hvs_init(config.nullPath ? nullptr : path.c_str());
    const int32_t versions[] = { 1 };
    const int32_t startResult = hvs_start(1, versions);
    hvs_cleanup();
    return initResult == -1 && startResult == -1 ? 0 : 1;
}

// Plain substring search: a line holding a megabyte-long value is too much for std::regex.
int countContaining(const std::vector<std::string>& lines, const std::string& part)
{
    return int(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

bool anyStartsWith(const std::vector<std::string>& entries, const std::string& prefix)
{
    return std::any_of(entries.begin(), entries.end(),
        [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
}

} // namespace

TEST_P(BadConfigTest, InitRefusesWithOneClearErrorLine)
{
    const BadConfig& config = GetParam();
    hvtest::TempDir dir;
    const hvtest::ChildOutcome outcome =
        hvtest::runInChildProcess([&] { return initWith(dir, config); }, kChildTimeout);
    ASSERT_TRUE(outcome.exited) << hvtest::describe(outcome);
    EXPECT_EQ(0, outcome.exitCode) << "hvs_init or hvs_start did not give -1";
    const std::vector<std::string> lines = hvtest::logLinesIn(dir.path());
    EXPECT_EQ(1, countContaining(lines, " " + config.error)) << "expected \"" << config.error << "\"";
    EXPECT_EQ(1, countContaining(lines, " ERROR ")) << "the reason should be the only error";
    const std::vector<std::string> entries = hvtest::logEntries(lines);
    std::vector<std::string> trace = config.before;
    trace.push_back(config.error);
    EXPECT_TRUE(hvtest::containsInOrder(entries, trace)) << "the read up to the refused value is logged in order";
    if (!config.absentPrefix.empty()) {
        EXPECT_FALSE(anyStartsWith(entries, config.absentPrefix)) << "nothing is read after the refused value";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BadConfigTest, ::testing::ValuesIn(kBadConfigs),
    [](const ::testing::TestParamInfo<BadConfig>& testInfo) { return std::string(testInfo.param.name); });
