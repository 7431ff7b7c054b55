// Every refused configuration: hvs_init (and then hvs_start) gives -1 and the log names the reason
// in one ERROR line, after what was read up to it, and then in a WARNING the key, the value as
// given (escaped) and the rule it breaks; nothing crashes. Each file is tried in a forked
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
#include "tlsmaterials.h"

namespace {

// Each row of kBadConfigs pairs the bytes of a configuration file with the log entries that
// refusing it must leave behind. Small builders compose both sides: one group makes file text that
// is valid except for the tested setting, the other makes the exact WARNING expected for it. The
// parameterised test swaps the real certificate folder into TLS rows, then runs initWith in a
// forked child. The child's exit code tells only whether both calls gave -1; the parent then reads
// the log from the temporary directory and judges its content and order.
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
const std::string kLevelError = "ERROR Log level is incorrect";
const std::string kNullPathError = "ERROR Configuration file name is null";
const std::string kTlsIncompleteError = "ERROR TLS certificate and private key are incomplete";
const std::string kTlsCertificateError = "ERROR TLS certificate is incorrect";
const std::string kTlsExpiredError = "ERROR TLS certificate is expired";
const std::string kTlsKeyError = "ERROR TLS private key is incorrect";
const std::string kTlsMismatchError = "ERROR TLS private key does not match the certificate";
const std::string kTlsCaError = "ERROR TLS client CA is incorrect";
const std::string kTlsFingerprintError = "ERROR TLS client fingerprint is incorrect";
// Stands for the folder of the test's certificates (tlstest::TlsMaterials) in a row's texts.
const std::string kTlsDir = "@TLS@";

// The result is compared with a whole log entry for equality, so every space and colon counts, and
// the value must be passed already escaped. For key network/port and value -1 it gives "WARNING
// network/port=-1: a whole decimal number from 0 to 65535 is required".
std::string refusedValue(const std::string& key, const std::string& value, const std::string& rule)
{
    return "WARNING " + key + "=" + value + ": " + rule;
}

// The bounds are text and are put in unchanged, so they must be spelt exactly as the log spells
// them. Both are inclusive.
std::string wholeNumber(const std::string& lowest, const std::string& highest)
{
    return "a whole decimal number from " + lowest + " to " + highest + " is required";
}

// 2^63 - 1 as text. The rows ending in BeyondInt64 for unsent bytes and max files use
// 9223372036854775808, the first number above it.
const std::string kLargestInt64 = "9223372036854775807";

std::string hostWarning(const std::string& value)
{
    return refusedValue("network/host", value, "a numeric IPv4 or IPv6 address is required");
}

std::string portWarning(const std::string& value)
{
    return refusedValue("network/port", value, wholeNumber("0", "65535"));
}

// The upper bound is 2^30. LineSizeBeyondOneBuffer uses 1073741825, one more than the largest
// accepted size.
std::string lineSizeWarning(const std::string& value)
{
    return refusedValue("network/max_line_size", value, wholeNumber("1", "1073741824"));
}

// The upper bound is 2^31 - 1. Cut to 32 bits, 4294967296 would become 0 and 4294967298 would
// become 2, so QueueWrapsToTwo detects a reader that narrows the number before checking its range.
std::string queueWarning(const std::string& value)
{
    return refusedValue("network/max_queued_messages", value, wholeNumber("1", "2147483647"));
}

// Takes the full key because max_queued_bytes and max_unsent_bytes share this rule and differ only
// in name.
std::string bytesWarning(const std::string& key, const std::string& value)
{
    return refusedValue(key, value, wholeNumber("1", kLargestInt64));
}

// Zero is inside the range here, unlike in the byte limits, so the nearest refused whole number is
// -1.
std::string maxFilesWarning(const std::string& value)
{
    return refusedValue("log/max_files", value, wholeNumber("0", kLargestInt64));
}

// Shared by log/trace_messages and log/exit_notice, hence the key as a parameter.
std::string boolWarning(const std::string& key, const std::string& value)
{
    return refusedValue(key, value, "true, false, 1 or 0 is required");
}

std::string levelWarning(const std::string& value)
{
    return refusedValue("log/level", value, "INFO, WARNING or ERROR is required");
}

// The value is empty because the key named is the one that is absent from the file, not the one
// that was given. When both are absent, as in TlsClientCaAlone, the certificate is the one named.
std::string tlsPairWarning(const std::string& key)
{
    return refusedValue(key, "", "tls/certificate and tls/private_key are both required for TLS");
}

// Holds the folder's placeholder, not a real path. The entry matches the log only after withTlsDir
// has replaced it, and the same goes for the key and CA builders below.
std::string certificateWarning(const std::string& file)
{
    return refusedValue("tls/certificate", kTlsDir + "/" + file, "a readable PEM certificate is required");
}

std::string keyWarning(const std::string& file)
{
    return refusedValue("tls/private_key", kTlsDir + "/" + file, "a readable PEM private key is required");
}

std::string caWarning(const std::string& file)
{
    return refusedValue("tls/client_ca", kTlsDir + "/" + file, "a readable PEM file of CA certificates is required");
}

// The value is the whole list as written, not just the bad item: TlsSecondFingerprintBad expects
// its 64 good digits, the comma and the space in front of the 12.
std::string fingerprintWarning(const std::string& value)
{
    return refusedValue(
        "tls/client_fingerprints", value, "comma-separated SHA-256 fingerprints of 64 hex digits are required");
}

// An aggregate filled by position, so reordering the members changes the meaning of every row. The
// last four have defaults, which lets a row stop after the warning.
struct BadConfig
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // The file's bytes; no file at all when absent.
    std::optional<std::string> content;
    // The complete entry without its time stamp; the test looks it up by equality.
    std::string error;
    // The entry right after the error; none when empty.
    std::string warning;
    // Entries (without time stamps) that come before the error, in this order.
    std::vector<std::string> before = {};
    // A prefix that no entry may start with: what is read after the refused value.
    std::string absentPrefix = {};
    // hvs_init(nullptr) instead of a path.
    bool nullPath = false;
};

// GoogleTest prints a parameter through this operator. Without it, the output would show the raw
// bytes of the struct instead of a readable row name.
std::ostream& operator<<(std::ostream& out, const BadConfig& config)
{
    return out << config.name;
}

std::string network(const std::string& lines)
{
    return "[network]\n" + lines;
}

// The port is valid, so the host line is the only thing that can be refused. The argument carries
// no line end of its own.
std::string withPort(const std::string& hostLine)
{
    return network(hostLine + "\nport=47000\n");
}

// The counterpart of withPort: a valid host comes first, so the read gets past it and reaches the
// port under test.
std::string withHost(const std::string& portLine)
{
    return network("host=127.0.0.1\n" + portLine + "\n");
}

// The argument goes last so that it may open another section. With "[log]\nlevel=" the host and
// port stay in the network section and only the level falls under log.
std::string withValidAddress(const std::string& line)
{
    return network("host=127.0.0.1\nport=47000\n" + line + "\n");
}

// A TLS section with the server's certificate and key of the test's certificates, unless lines
// of the same keys come first, which win.
std::string withTls(
    const std::string& lines, const std::string& certificate = "server.pem", const std::string& key = "server.key")
{
    // With empty `lines` a blank line follows the section header. The whole TLS section travels as
    // the last "line" of withValidAddress, which also supplies the final line end.
    return withValidAddress(
        "[tls]\n" + lines + "\ncertificate=" + kTlsDir + "/" + certificate + "\nprivate_key=" + kTlsDir + "/" + key);
}

// Bytes of every value, NUL and line ends included, in an order that repeats only after 4 KiB.
std::string binaryJunk()
{
    std::string bytes;
    // A fixed start value gives the same bytes in every run, so a failure of this row can be
    // repeated.
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        // Unsigned arithmetic wraps by definition, so the overflow here is intended and well
        // defined.
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state. The lowest eight bits of such a generator repeat after
        // 256 steps, which would make the junk a short pattern.
        bytes.push_back(char(state >> 16));
    }
    return bytes;
}

// A hundred thousand distinct keys in the right section but no host among them, so the read has to
// cope with the volume and still report the missing host.
std::string manyKeys()
{
    std::string text = "[network]\n";
    for (int i = 0; i < 100000; ++i)
        text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    return text;
}

// Writes the little-endian byte order mark, then each character as its own byte followed by a NUL:
// 'h' becomes 68 00. That is right for ASCII input only.
std::string utf16(const std::string& ascii)
{
    std::string text = "\xFF\xFE";
    for (const char c : ascii) {
        text.push_back(c);
        text.push_back('\0');
    }
    return text;
}

// Built from a count and a character because a "\0" literal converted to std::string would stop at
// the NUL and give an empty string.
const std::string kNul(1, '\0');
// All digits, so as a port it is malformed in no way but its size, while as a host it is no dotted
// or colon address.
const std::string kMegabyte(1024 * 1024, '7');

// The strings used here are built at run time in the order of their definitions, so they must stay
// above the table, and the table above the suite that reads it. Rows list only the earlier entries
// they care about. In the wrapping port rows, 4295025611 - 4294967296 and -4294908981 + 4294967296
// both give 58315, a valid port, so a 32-bit reader would accept them.
const BadConfig kBadConfigs[] = {
    { "NullPath", std::nullopt, kNullPathError, "", {}, "INFO Host:", true },
    { "MissingFile", std::nullopt, kHostError, hostWarning(""), { "INFO Host: " }, "INFO Port:" },
    { "EmptyFile", std::string(), kHostError, hostWarning("") },
    { "BinaryJunk", binaryJunk(), kHostError, hostWarning("") },
    { "Utf16File", utf16("[network]\nhost=127.0.0.1\nport=47000\n"), kHostError, hostWarning("") },
    { "OnlyLogSection", std::string("[log]\nlog_dir=.\n"), kHostError, hostWarning("") },
    { "KeysOutsideAnySection", std::string("host=127.0.0.1\nport=47000\n"), kHostError, hostWarning("") },
    { "NetworkWithoutHost", network("port=47000\n"), kHostError, hostWarning(""), { "INFO Host: " }, "INFO Port:" },
    { "HostEmpty", withPort("host="), kHostError, hostWarning(""), { "INFO Host: " }, "INFO Port:" },
    { "HostName", withPort("host=localhost"), kHostError, hostWarning("localhost"), { "INFO Host: localhost" },
        "INFO Port:" },
    { "HostMegabyte", withPort("host=" + kMegabyte), kHostError, hostWarning(kMegabyte) },
    { "HostWithNulBytes", withPort("host=127.0.0.1" + kNul + kNul + "junk"), kHostError,
        hostWarning("127.0.0.1\\x00\\x00junk") },
    { "HostList", withPort("host=127.0.0.1, 127.0.0.2"), kHostError, hostWarning("127.0.0.1, 127.0.0.2") },
    { "HostOctetTooLarge", withPort("host=256.0.0.1"), kHostError, hostWarning("256.0.0.1") },
    { "HostBrokenIpv6", withPort("host=::ffff::1::"), kHostError, hostWarning("::ffff::1::") },
    { "HostWithPort", withPort("host=127.0.0.1:47000"), kHostError, hostWarning("127.0.0.1:47000") },
    { "ManyKeysNoHost", manyKeys(), kHostError, hostWarning("") },
    { "PortExponent", withHost("port=1e99"), kPortError, portWarning("1e99") },
    { "PortNegative", withHost("port=-1"), kPortError, portWarning("-1"), { "INFO Host: 127.0.0.1", "INFO Port: -1" } },
    { "PortTooLarge", withHost("port=65536"), kPortError, portWarning("65536"), { "INFO Port: 65536" } },
    { "PortBeyondInt64", withHost("port=99999999999999999999"), kPortError, portWarning("99999999999999999999") },
    { "PortText", withHost("port=abc"), kPortError, portWarning("abc"), { "INFO Port: abc" } },
    { "PortMegabyte", withHost("port=" + kMegabyte), kPortError, portWarning(kMegabyte) },
    { "PortList", withHost("port=80, 81"), kPortError, portWarning("80, 81") },
    { "PortHex", withHost("port=0x50"), kPortError, portWarning("0x50") },
    { "PortFraction", withHost("port=80.5"), kPortError, portWarning("80.5") },
    { "PortWithNulBytes", withHost("port=80" + kNul + "81"), kPortError, portWarning("80\\x0081") },
    // Values that a 32-bit reading would wrap into range.
    { "PortWrapsToZero", withHost("port=4294967296"), kPortError, portWarning("4294967296") },
    { "PortWrapsToValid", withHost("port=4295025611"), kPortError, portWarning("4295025611") },
    { "PortNegativeWrapsToValid", withHost("port=-4294908981"), kPortError, portWarning("-4294908981") },
    { "LineSizeZero", withValidAddress("max_line_size=0"), kLineSizeError, lineSizeWarning("0"),
        { "INFO Port: 47000" } },
    { "LineSizeNegative", withValidAddress("max_line_size=-1"), kLineSizeError, lineSizeWarning("-1") },
    { "LineSizeExponent", withValidAddress("max_line_size=1e99"), kLineSizeError, lineSizeWarning("1e99") },
    { "LineSizeBeyondOneBuffer", withValidAddress("max_line_size=1073741825"), kLineSizeError,
        lineSizeWarning("1073741825") },
    { "LineSizeThreeGigabytes", withValidAddress("max_line_size=3000000000"), kLineSizeError,
        lineSizeWarning("3000000000") },
    { "QueueZero", withValidAddress("max_queued_messages=0"), kQueueError, queueWarning("0"), { "INFO Port: 47000" } },
    { "QueueNegative", withValidAddress("max_queued_messages=-1"), kQueueError, queueWarning("-1") },
    { "QueueText", withValidAddress("max_queued_messages=many"), kQueueError, queueWarning("many") },
    { "QueueBeyondInt32", withValidAddress("max_queued_messages=4294967296"), kQueueError, queueWarning("4294967296") },
    { "QueueWrapsToTwo", withValidAddress("max_queued_messages=4294967298"), kQueueError, queueWarning("4294967298") },
    { "QueueBytesZero", withValidAddress("max_queued_bytes=0"), kQueueBytesError,
        bytesWarning("network/max_queued_bytes", "0") },
    { "QueueBytesText", withValidAddress("max_queued_bytes=lots"), kQueueBytesError,
        bytesWarning("network/max_queued_bytes", "lots") },
    { "UnsentBytesNegative", withValidAddress("max_unsent_bytes=-1"), kUnsentError,
        bytesWarning("network/max_unsent_bytes", "-1") },
    { "UnsentBytesBeyondInt64", withValidAddress("max_unsent_bytes=9223372036854775808"), kUnsentError,
        bytesWarning("network/max_unsent_bytes", "9223372036854775808") },
    // Booleans take only true, false, 1 and 0.
    { "TraceYes", withValidAddress("[log]\ntrace_messages=yes"), kTraceError, boolWarning("log/trace_messages", "yes"),
        { "INFO Port: 47000" } },
    { "TraceCapitalised", withValidAddress("[log]\ntrace_messages=True"), kTraceError,
        boolWarning("log/trace_messages", "True") },
    { "TraceTwo", withValidAddress("[log]\ntrace_messages=2"), kTraceError, boolWarning("log/trace_messages", "2") },
    { "TraceEmpty", withValidAddress("[log]\ntrace_messages="), kTraceError, boolWarning("log/trace_messages", "") },
    { "MaxFilesNegative", withValidAddress("[log]\nmax_files=-1"), kMaxFilesError, maxFilesWarning("-1"),
        { "INFO Port: 47000" } },
    { "MaxFilesText", withValidAddress("[log]\nmax_files=all"), kMaxFilesError, maxFilesWarning("all") },
    { "MaxFilesFraction", withValidAddress("[log]\nmax_files=2.5"), kMaxFilesError, maxFilesWarning("2.5") },
    { "MaxFilesBeyondInt64", withValidAddress("[log]\nmax_files=9223372036854775808"), kMaxFilesError,
        maxFilesWarning("9223372036854775808") },
    { "ExitNoticeOff", withValidAddress("[log]\nexit_notice=off"), kExitNoticeError,
        boolWarning("log/exit_notice", "off"), { "INFO Port: 47000" } },
    { "ExitNoticeFalseCapitalised", withValidAddress("[log]\nexit_notice=FALSE"), kExitNoticeError,
        boolWarning("log/exit_notice", "FALSE") },
    // Upper case only, as the log writes the levels; and only the three that an operator may choose.
    { "LevelLowerCase", withValidAddress("[log]\nlevel=warning"), kLevelError, levelWarning("warning"),
        { "INFO Port: 47000" } },
    { "LevelDebug", withValidAddress("[log]\nlevel=DEBUG"), kLevelError, levelWarning("DEBUG") },
    { "LevelEmpty", withValidAddress("[log]\nlevel="), kLevelError, levelWarning("") },
    // Both or neither of the certificate and its key; any key of the section means TLS is meant.
    { "TlsCertificateWithoutKey", withValidAddress("[tls]\ncertificate=" + kTlsDir + "/server.pem"),
        kTlsIncompleteError, tlsPairWarning("tls/private_key"), { "INFO Port: 47000" } },
    { "TlsKeyWithoutCertificate", withValidAddress("[tls]\nprivate_key=" + kTlsDir + "/server.key"),
        kTlsIncompleteError, tlsPairWarning("tls/certificate") },
    { "TlsClientCaAlone", withValidAddress("[tls]\nclient_ca=" + kTlsDir + "/ca.pem"), kTlsIncompleteError,
        tlsPairWarning("tls/certificate") },
    { "TlsMisspeltCertificateKey",
        withValidAddress("[tls]\ncertifcate=" + kTlsDir + "/server.pem\nprivate_key=" + kTlsDir + "/server.key"),
        kTlsIncompleteError, tlsPairWarning("tls/certificate"),
        { "WARNING Unknown setting tls/certifcate (tls/certificate?)" } },
    { "TlsCertificateMissing", withTls("", "none.pem"), kTlsCertificateError, certificateWarning("none.pem") },
    { "TlsCertificateIsAKey", withTls("", "server.key"), kTlsCertificateError, certificateWarning("server.key") },
    { "TlsCertificateExpired", withTls("", "expiredserver.pem", "expiredserver.key"), kTlsExpiredError,
        refusedValue("tls/certificate", kTlsDir + "/expiredserver.pem", "a certificate valid now is required") },
    { "TlsKeyMissing", withTls("", "server.pem", "none.key"), kTlsKeyError, keyWarning("none.key") },
    { "TlsKeyIsACertificate", withTls("", "server.pem", "ca.pem"), kTlsKeyError, keyWarning("ca.pem") },
    { "TlsKeyOfAnotherCertificate", withTls("", "server.pem", "stray.key"), kTlsMismatchError,
        refusedValue("tls/private_key", kTlsDir + "/stray.key", "the private key of tls/certificate is required") },
    { "TlsClientCaMissing", withTls("client_ca=" + kTlsDir + "/none.pem"), kTlsCaError, caWarning("none.pem") },
    { "TlsClientCaIsAKey", withTls("client_ca=" + kTlsDir + "/ca.key"), kTlsCaError, caWarning("ca.key") },
    { "TlsClientCaEmpty", withTls("client_ca="), kTlsCaError,
        refusedValue("tls/client_ca", "", "a readable PEM file of CA certificates is required") },
    { "TlsFingerprintShort", withTls("client_fingerprints=abcd"), kTlsFingerprintError, fingerprintWarning("abcd") },
    { "TlsFingerprintNotHex", withTls("client_fingerprints=" + std::string(64, 'g')), kTlsFingerprintError,
        fingerprintWarning(std::string(64, 'g')) },
    { "TlsFingerprintOneDigitLong", withTls("client_fingerprints=" + std::string(65, 'a')), kTlsFingerprintError,
        fingerprintWarning(std::string(65, 'a')) },
    { "TlsSecondFingerprintBad", withTls("client_fingerprints=" + std::string(64, 'a') + ", 12"), kTlsFingerprintError,
        fingerprintWarning(std::string(64, 'a') + ", 12") },
    { "TlsFingerprintEmpty", withTls("client_fingerprints="), kTlsFingerprintError, fingerprintWarning("") },
    // The value's line end is escaped: the WARNING cannot forge an entry of its own.
    { "HostWithEscapedLineEnd", withPort("host=\"127.0.0.1\\n2027-01-01 00:00:00+0000 ERROR forged\""), kHostError,
        hostWarning("127.0.0.1\\n2027-01-01 00:00:00+0000 ERROR forged") },
};

// Needs no set-up or state of its own: it only binds the row type to the test, and the library is
// used in the child alone.
class BadConfigTest : public ::testing::TestWithParam<BadConfig>
{
};

// Replaces every occurrence of the placeholder, working on its own copy of the text.
std::string withTlsDir(std::string text, const std::string& tlsDir)
{
    // The search goes on behind the inserted folder, so a folder name that held the placeholder
    // itself could not cause an endless loop. With "/tmp/x", "@TLS@/ca.pem" becomes
    // "/tmp/x/ca.pem" and the next search starts at index 6.
    for (size_t at = text.find(kTlsDir); at != std::string::npos; at = text.find(kTlsDir, at + tlsDir.size()))
        text.replace(at, kTlsDir.size(), tlsDir);
    return text;
}

// The row with its certificates' folder in place.
BadConfig withTlsDir(BadConfig config, const std::string& tlsDir)
{
    // Absent content must stay absent, because it means that no file is written at all.
    if (config.content)
        config.content = withTlsDir(*config.content, tlsDir);
    // The log shows the value as the file gave it, so the expected texts need the same real folder
    // as the content.
    config.warning = withTlsDir(config.warning, tlsDir);
    for (std::string& entry : config.before)
        entry = withTlsDir(entry, tlsDir);
    return config;
}

// In the child: the log goes to the current directory, the temporary one.
int initWith(const hvtest::TempDir& dir, const BadConfig& config)
{
    // The guard lives until the function returns, which keeps the directory current through
    // hvs_cleanup as well.
    hvtest::CurrentDirectoryGuard inDir(dir.path());
    const std::string path = dir.file("bad.ini");
    // Binary mode keeps NULs and line ends as they are. The temporary stream is closed at the end
    // of the statement, so the file is complete before hvs_init opens it.
    if (config.content)
        std::ofstream(path, std::ios::binary) << *config.content;
    const int32_t initResult = hvs_init(config.nullPath ? nullptr : path.c_str());
    const int32_t versions[] = { 1 };
    // Called although hvs_init was refused: the start must then be refused too, not run on a
    // half-read configuration.
    const int32_t startResult = hvs_start(1, versions);
    hvs_cleanup();
    // The exit code is how the verdict gets out of the child: 0 only if both calls gave -1.
    return initResult == -1 && startResult == -1 ? 0 : 1;
}

// Plain substring search: a line holding a megabyte-long value is too much for std::regex.
int countContaining(const std::vector<std::string>& lines, const std::string& part)
{
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    return int(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// An entry shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& entry, const std::string& prefix)
{
    return entry.compare(0, prefix.size(), prefix) == 0;
}

// An empty prefix would match any entry, so callers must rule it out first.
bool anyStartsWith(const std::vector<std::string>& entries, const std::string& prefix)
{
    return std::any_of(
        entries.begin(), entries.end(), [&](const std::string& entry) { return startsWith(entry, prefix); });
}

} // namespace

TEST_P(BadConfigTest, InitRefusesWithOneClearErrorLine)
{
    // Filled only for rows that name the placeholder, so the others do not run openssl. Declared
    // at test level so that it outlives the child that reads the files.
    std::optional<tlstest::TlsMaterials> materials;
    const bool usesTls = GetParam().content && GetParam().content->find(kTlsDir) != std::string::npos;
    if (usesTls) {
        materials.emplace();
        ASSERT_TRUE(materials->ready()) << "the openssl command could not make the certificates";
    }
    const BadConfig config = usesTls ? withTlsDir(GetParam(), materials->directory()) : GetParam();
    hvtest::TempDir dir;
    const hvtest::ChildOutcome outcome =
        hvtest::runInChildProcess([&] { return initWith(dir, config); }, kChildTimeout);
    // Stops here if the child crashed or timed out, since the log checks below would then only add
    // misleading failures.
    ASSERT_TRUE(outcome.exited) << hvtest::describe(outcome);
    EXPECT_EQ(0, outcome.exitCode) << "hvs_init or hvs_start did not give -1";
    const std::vector<std::string> lines = hvtest::logLinesIn(dir.path());
    // The leading space ties the text to its place after the time stamp in a raw line.
    EXPECT_EQ(1, countContaining(lines, " " + config.error)) << "expected \"" << config.error << "\"";
    const std::vector<std::string> entries = hvtest::logEntries(lines);
    // Counted by entry: a value or rule that merely holds the word stays inside its own entry.
    EXPECT_EQ(1, std::count_if(entries.begin(), entries.end(), [](const std::string& entry) {
        return startsWith(entry, "ERROR ");
    })) << "the reason should be the only error";
    // The error is appended to the row's earlier entries, so one ordered check covers both: an
    // entry logged after the error does not satisfy it.
    std::vector<std::string> trace = config.before;
    trace.push_back(config.error);
    EXPECT_TRUE(hvtest::containsInOrder(entries, trace)) << "the read up to the refused value is logged in order";
    const auto error = std::find(entries.begin(), entries.end(), config.error);
    // The iterator is dereferenced and advanced below, so the test must end here if the exact
    // entry is absent.
    ASSERT_NE(error, entries.end());
    // The end check comes first because the error may be the last entry, with nothing behind it to
    // read.
    const bool warned = error + 1 != entries.end() && startsWith(*(error + 1), "WARNING ");
    if (config.warning.empty()) {
        EXPECT_FALSE(warned) << "no value to name";
    } else {
        ASSERT_TRUE(warned) << "the refused value is named after the error";
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full, a
        // megabyte each for some rows. The message shows the first 200 characters.
        EXPECT_TRUE(*(error + 1) == config.warning)
            << "expected \"" << config.warning.substr(0, 200) << "\", got \"" << (error + 1)->substr(0, 200) << "\"";
    }
    // Rows without a prefix skip this check, as an empty one would match everything.
    if (!config.absentPrefix.empty()) {
        EXPECT_FALSE(anyStartsWith(entries, config.absentPrefix)) << "nothing is read after the refused value";
    }
    // Searches the raw lines for the upper-case words of a PEM key header. The library's own
    // messages write "private key" in lower case and do not match. TlsCertificateIsAKey matters
    // most here, as it hands a key file to the certificate setting.
    EXPECT_EQ(0, countContaining(lines, "PRIVATE KEY")) << "a key's text is never logged";
}

INSTANTIATE_TEST_SUITE_P(Files, BadConfigTest, ::testing::ValuesIn(kBadConfigs),
    [](const ::testing::TestParamInfo<BadConfig>& testInfo) { return std::string(testInfo.param.name); });
