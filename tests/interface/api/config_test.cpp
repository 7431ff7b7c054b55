#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestlog.h"

namespace {

const int32_t kVersions[] = { 1 };

enum class Source { File, MissingFile, NullPath };

struct ConfigCase
{
    const char* name;
    Source source;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::vector<std::pair<std::string, std::string>> extra;
    int32_t initResult;
    // Entries that must appear in this order.
    std::vector<std::string> entries;
    // A prefix that no entry may start with, when not empty.
    std::string absentPrefix;
};

void PrintTo(const ConfigCase& row, std::ostream* out)
{
    *out << row.name;
}

class Configuration : public ::testing::TestWithParam<ConfigCase>
{
};

const std::optional<std::string> kLoopback = std::string("127.0.0.1");
const std::optional<std::string> kPort = std::string("40000");
const std::optional<std::string> kMissing = std::nullopt;

std::ptrdiff_t errorCount(const std::vector<std::string>& entries)
{
    return std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return startsWith(e, "ERROR "); });
}

bool anyStartsWith(const std::vector<std::string>& entries, const std::string& prefix)
{
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return startsWith(e, prefix); });
}

} // namespace

TEST_P(Configuration, InitAcceptsOrRejectsTheSettings)
{
    const ConfigCase& row = GetParam();
    Sandbox box;
    hvtest::IniConfig config;
    config.host = row.host;
    config.port = row.port;
    config.extra = row.extra;
    const std::string ini = box.writeIni("case.ini", config);
    const std::string missing = box.dir.file("missing.ini");

    inFreshProcess([&] {
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        const char* path = row.source == Source::File ? ini.c_str()
                           : row.source == Source::MissingFile ? missing.c_str()
                                                               : nullptr;
        EXPECT_EQ(hvs_init(path), row.initResult);
        hvs_cleanup();
    });

    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    EXPECT_TRUE(containsInOrder(entries, row.entries)) << joinLines(entries);
    EXPECT_EQ(errorCount(entries), row.initResult == 0 ? 0 : 1) << joinLines(entries);
    if (!row.absentPrefix.empty()) {
        EXPECT_FALSE(anyStartsWith(entries, row.absentPrefix)) << joinLines(entries);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Configuration,
    ::testing::Values(
        ConfigCase { "HostIPv4", Source::File, kLoopback, kPort, {}, 0, { "INFO Host: 127.0.0.1", "INFO Port: 40000" }, "" },
        ConfigCase { "HostIPv6", Source::File, std::string("::1"), kPort, {}, 0, { "INFO Host: ::1", "INFO Port: 40000" }, "" },
        ConfigCase { "HostName", Source::File, std::string("localhost"), kPort, {}, -1,
                     { "INFO Host: localhost", "ERROR Host is incorrect" }, "INFO Port:" },
        ConfigCase { "HostEmpty", Source::File, std::string(""), kPort, {}, -1, { "INFO Host: ", "ERROR Host is incorrect" },
                     "INFO Port:" },
        ConfigCase { "HostMissing", Source::File, kMissing, kPort, {}, -1, { "INFO Host: ", "ERROR Host is incorrect" },
                     "INFO Port:" },
        ConfigCase { "PortZero", Source::File, kLoopback, std::string("0"), {}, 0, { "INFO Port: 0" }, "" },
        ConfigCase { "PortHighest", Source::File, kLoopback, std::string("65535"), {}, 0, { "INFO Port: 65535" }, "" },
        ConfigCase { "PortTooHigh", Source::File, kLoopback, std::string("65536"), {}, -1,
                     { "INFO Port: 65536", "ERROR Port is incorrect" }, "" },
        ConfigCase { "PortNegative", Source::File, kLoopback, std::string("-1"), {}, -1,
                     { "INFO Port: -1", "ERROR Port is incorrect" }, "" },
        ConfigCase { "PortNotANumber", Source::File, kLoopback, std::string("abc"), {}, -1,
                     { "INFO Port: abc", "ERROR Port is incorrect" }, "" },
        ConfigCase { "PortMissing", Source::File, kLoopback, kMissing, {}, 0, { "INFO Port: 0" }, "" },
        ConfigCase { "MaxLineSizeZero", Source::File, kLoopback, kPort, { { "network/max_line_size", "0" } }, -1,
                     { "INFO Port: 40000", "ERROR Max line size is incorrect" }, "" },
        ConfigCase { "MaxLineSizeSmall", Source::File, kLoopback, kPort, { { "network/max_line_size", "1024" } }, 0, {}, "" },
        ConfigCase { "MaxQueuedMessagesZero", Source::File, kLoopback, kPort, { { "network/max_queued_messages", "0" } }, -1,
                     { "INFO Port: 40000", "ERROR Max queued messages is incorrect" }, "" },
        ConfigCase { "MaxQueuedMessagesOne", Source::File, kLoopback, kPort, { { "network/max_queued_messages", "1" } }, 0,
                     {}, "" },
        ConfigCase { "FileMissing", Source::MissingFile, kLoopback, kPort, {}, -1, { "INFO Host: ", "ERROR Host is incorrect" },
                     "INFO Port:" },
        ConfigCase { "PathNull", Source::NullPath, kLoopback, kPort, {}, -1, { "ERROR Configuration file name is null" },
                     "INFO Host:" }),
    [](const ::testing::TestParamInfo<ConfigCase>& testInfo) { return std::string(testInfo.param.name); });

TEST(Configuration, InitMayBeRetriedAfterAnInvalidConfiguration)
{
    Sandbox box;
    hvtest::IniConfig invalid = hvtest::loopbackConfig(box.port, box.logDir);
    invalid.host = "localhost";
    const std::string invalidIni = box.writeIni("invalid.ini", invalid);

    inFreshProcess([&] {
        EXPECT_EQ(hvs_init(invalidIni.c_str()), -1);
        EXPECT_EQ(hvs_start(1, kVersions), -1) << "no server after a failed init";
        EXPECT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        hvs_cleanup();
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(containsInOrder(entries, { "ERROR Host is incorrect", "INFO Host: 127.0.0.1",
                                           "INFO state: [stopped]->[listening]" }))
        << joinLines(entries);
}
