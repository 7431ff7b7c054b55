/*
 * Checks which configuration files hvs_init accepts and what it logs while reading them. One
 * parameterised test takes its settings and expected log entries from a table. Two single tests
 * cover a second hvs_init after a refused one, and TLS files named relative to the configuration
 * file. In each test the library runs in a child process, and the parent reads the log once that
 * child has ended.
 */
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestlog.h"
#include "tlsmaterials.h"

namespace {

const int32_t kVersions[] = { 1 };

// Accepted settings and what their read logs. Every refused value is a row of the refusal table
// in interface/faults (bad_config_test.cpp).
struct AcceptedCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::vector<std::pair<std::string, std::string>> extra;
    // Entries that must appear in this order.
    std::vector<std::string> entries;
    // A prefix that no entry may start with.
    std::string absentPrefix = {};
};

// gtest finds this through the namespace of AcceptedCase and prints the row's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const AcceptedCase& row, std::ostream* out)
{
    *out << row.name;
}

class Configuration : public ::testing::TestWithParam<AcceptedCase>
{
};

const std::optional<std::string> kLoopback = std::string("127.0.0.1");
const std::optional<std::string> kPort = std::string("40000");
const std::optional<std::string> kMissing = std::nullopt;

// The numbers have two digits, unknown00 to unknown24 for a count of 25, so that alphabetical
// order is also numerical order.
std::vector<std::pair<std::string, std::string>> manyUnknownKeys(int count)
{
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back({ "network/unknown" + std::string(i < 10 ? "0" : "") + std::to_string(i), "1" });
    return keys;
}

// Looks at the start of an entry only: a WARNING that quotes the word ERROR, as in
// UnknownKeyWithLineEnd, does not count.
std::ptrdiff_t errorCount(const std::vector<std::string>& entries)
{
    return std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return startsWith(e, "ERROR "); });
}

} // namespace

TEST_P(Configuration, InitAcceptsAndLogsTheSettings)
{
    const AcceptedCase& row = GetParam();
    Sandbox box;
    hvtest::IniConfig config;
    config.host = row.host;
    config.port = row.port;
    config.extra = row.extra;
    const std::string ini = box.writeIni("case.ini", config);

    inFreshProcess([&] {
        // The rows name no log directory, so the log is written to the current one. Moving into
        // the sandbox puts it where the parent looks for it below.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        EXPECT_EQ(hvs_init(ini.c_str()), 0);
        hvs_cleanup();
    });

    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    EXPECT_TRUE(containsInOrder(entries, row.entries)) << joinLines(entries);
    // For rows without expected entries, such as MaxLineSizeSmall, this and the result of hvs_init
    // are the whole check.
    EXPECT_EQ(errorCount(entries), 0) << joinLines(entries);
    // Every entry starts with an empty prefix, so a row without one has to skip this check.
    if (!row.absentPrefix.empty()) {
        EXPECT_FALSE(std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
            return startsWith(e, row.absentPrefix);
        })) << joinLines(entries);
    }
}

// ManyUnknownKeys writes 25 unknown keys: 00 to 19 are named, the other 5 are only counted, and so
// unknown20 must not appear. In UnknownKeyWithLineEnd the %0A of the key is logged as a backslash
// and an n, which keeps the warning in one entry. OtherSectionsAreTheHosts shows that section
// names are case-sensitive, since Network/prot draws no warning.
INSTANTIATE_TEST_SUITE_P(Accepted, Configuration,
    ::testing::Values(AcceptedCase { "HostIPv4", kLoopback, kPort, {}, { "INFO Host: 127.0.0.1", "INFO Port: 40000" } },
        AcceptedCase { "HostIPv6", std::string("::1"), kPort, {}, { "INFO Host: ::1", "INFO Port: 40000" } },
        AcceptedCase { "PortZero", kLoopback, std::string("0"), {}, { "INFO Port: 0" } },
        AcceptedCase { "PortHighest", kLoopback, std::string("65535"), {}, { "INFO Port: 65535" } },
        AcceptedCase { "PortMissing", kLoopback, kMissing, {}, { "INFO Port: 0" } },
        AcceptedCase { "MaxLineSizeSmall", kLoopback, kPort, { { "network/max_line_size", "1024" } }, {} },
        AcceptedCase { "MaxQueuedMessagesOne", kLoopback, kPort, { { "network/max_queued_messages", "1" } }, {} },
        // An unknown key of the library's sections is named with the nearest known key, before
        // the values are read; the file is still taken as before.
        AcceptedCase { "UnknownKeyNearAKnownOne", kLoopback, kPort, { { "network/prot", "0" } },
            { "WARNING Unknown setting network/prot (network/port?)", "INFO Host: 127.0.0.1", "INFO Port: 40000" } },
        AcceptedCase { "UnknownLogKey", kLoopback, kPort, { { "log/logdir", "logs" } },
            { "WARNING Unknown setting log/logdir (log/log_dir?)" } },
        AcceptedCase { "KnownKeyInTheOtherSection", kLoopback, kPort, { { "network/log_dir", "logs" } },
            { "WARNING Unknown setting network/log_dir (log/log_dir?)" } },
        AcceptedCase { "UnknownKeyFarFromAny", kLoopback, kPort, { { "log/colour", "blue" } },
            { "WARNING Unknown setting log/colour" } },
        AcceptedCase { "UnknownKeyWithLineEnd", kLoopback, kPort, { { "network/a%0AERROR forged", "1" } },
            { "WARNING Unknown setting network/a\\nERROR forged" } },
        AcceptedCase { "ManyUnknownKeys", kLoopback, kPort, manyUnknownKeys(25),
            { "WARNING Unknown setting network/unknown00", "WARNING Unknown setting network/unknown19",
                "WARNING Unknown settings not named: 5 more", "INFO Host: 127.0.0.1" },
            "WARNING Unknown setting network/unknown20" },
        AcceptedCase { "OtherSectionsAreTheHosts", kLoopback, kPort,
            { { "host/prot", "0" }, { "Network/prot", "0" }, { "host/network", "1" } }, { "INFO Port: 40000" },
            "WARNING Unknown setting" }),
    [](const ::testing::TestParamInfo<AcceptedCase>& testInfo) { return std::string(testInfo.param.name); });

TEST(Configuration, InitMayBeRetriedAfterAnInvalidConfiguration)
{
    Sandbox box;
    hvtest::IniConfig invalid = hvtest::loopbackConfig(box.port, box.logDir);
    // A host name is refused even though it would resolve; the rest of the file is valid, so the
    // host alone makes hvs_init fail.
    invalid.host = "localhost";
    const std::string invalidIni = box.writeIni("invalid.ini", invalid);

    inFreshProcess([&] {
        EXPECT_EQ(hvs_init(invalidIni.c_str()), -1);
        // The failed hvs_init leaves no server but keeps the context, which is why the next
        // hvs_init can succeed in the same process. After hvs_cleanup it could not.
        EXPECT_EQ(hvs_start(1, kVersions), -1) << "no server after a failed init";
        EXPECT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(hvs_start(1, kVersions), 0);
        hvs_cleanup();
    });
    // Both files name the same log directory, so the error of the first attempt and the start
    // after the second are found together, in that order.
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(containsInOrder(
        entries, { "ERROR Host is incorrect", "INFO Host: 127.0.0.1", "INFO state: [stopped]->[listening]" }))
        << joinLines(entries);
}

// The TLS files are found from the configuration file's folder, a pinned fingerprint may be
// written as openssl prints it, and a key that others may read is accepted with a WARNING that
// names its path, never its text.
TEST(Configuration, TlsSettingsRelativeToTheFileAndAKeyOthersMayRead)
{
    Sandbox box;
    tlstest::TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    ASSERT_EQ(0, ::chmod(materials.key("server").c_str(), 0644));
    // Turns 64 hex digits into upper-case pairs with colons between them, as in AB:CD. Working
    // from the back keeps the positions still to come unchanged: 31 colons go in, at 62 down to 2,
    // which makes 95 characters.
    QByteArray pin = materials.fingerprint("client").toUpper();
    for (int at = 62; at > 0; at -= 2)
        pin.insert(at, ':');
    const std::string ini = materials.directory() + "/tls.ini";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(ini) << "[network]\nhost=127.0.0.1\nport=0\n[tls]\ncertificate=server.pem\nprivate_key=server.key\n"
                          "client_ca=ca.pem\nclient_fingerprints="
                       << pin.constData() << "\n";

    inFreshProcess([&] {
        // The current directory is not the one that holds the certificates, so their relative
        // names work only when resolved from the folder of tls.ini.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        EXPECT_EQ(hvs_init(ini.c_str()), 0);
        hvs_cleanup();
    });
    const std::string dir = materials.directory();
    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    EXPECT_TRUE(containsInOrder(entries,
        { "WARNING TLS private key is readable by others: \"" + dir + "/server.key\" (chmod 600 it)",
            "INFO TLS: certificate \"" + dir + "/server.pem\", client CA \"" + dir
                + "/ca.pem\", pinned client fingerprints 1" }))
        << joinLines(entries);
    EXPECT_EQ(errorCount(entries), 0) << joinLines(entries);
    // The header line of a PEM key contains these capitals, so a match would mean that key text
    // was logged. The expected warning has the words in lower case and does not match.
    EXPECT_FALSE(std::any_of(entries.begin(), entries.end(),
        [](const std::string& entry) { return entry.find("PRIVATE KEY") != std::string::npos; }));
}
