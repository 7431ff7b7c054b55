/*
 * Checks, without any server, how the client tool turns its arguments into CliOptions. argsOf
 * builds the argument list; parseCommandLine fills the options and an error text and returns the
 * outcome, here Run, Help, Version or Bad. Most tests of good input go through parsed(), which
 * itself expects Run, and then look at the fields. Bad input sits in one table, each row with a
 * piece of the error it has to produce.
 */
#include <gtest/gtest.h>

#include "clioptions.h"

namespace {

// The program's name is left out: the first element is already read as an option or a positional
// argument.
QList<QByteArray> argsOf(std::initializer_list<const char*> args)
{
    QList<QByteArray> list;
    for (const char* arg : args) {
        list.append(arg);
    }
    return list;
}

// A failed parse is reported here with its error text, and the options come back as they stand, so
// the caller's checks still run. It has to be EXPECT, because ASSERT cannot be used in a function
// that returns a value.
CliOptions parsed(std::initializer_list<const char*> args)
{
    CliOptions options;
    QByteArray error;
    EXPECT_EQ(parseCommandLine(argsOf(args), &options, &error), CliParse::Run) << error.constData();
    return options;
}

TEST(CliOptions, Defaults)
{
    const CliOptions options = parsed({ "127.0.0.1:47800", "connect" });
    EXPECT_EQ(options.host, QByteArray("127.0.0.1"));
    EXPECT_EQ(options.port, 47800);
    EXPECT_EQ(options.command, CliCommand::Connect);
    EXPECT_EQ(options.versions, QVector<int32_t>({ 1, 2, 3 }));
    EXPECT_EQ(options.timeoutMs, 10000);
    EXPECT_TRUE(options.bindAddress.isEmpty());
    EXPECT_FALSE(options.verbose || options.json || options.raw || options.noAck);
    // Absence needs a state of its own, since --ver takes negative numbers too, such as the -2
    // further down.
    EXPECT_FALSE(options.requestVersion.has_value());
    EXPECT_EQ(options.count, 0);
    // The server's own default line limit.
    EXPECT_EQ(options.maxLineSize, 64 * 1024 * 1024);
}

TEST(CliOptions, ValuesInBothFormsAndAnywhere)
{
    // The list "3, 2" keeps its order and may hold a blank, 0.25 s becomes 250 ms, and the
    // brackets of [::1] are left out of the host. 1073741824 is the upper end of --max-line:
    // kBadCases has the next number refused.
    const CliOptions options = parsed({ "--versions", "3, 2", "--timeout=0.25", "[::1]:1", "--bind", "::1", "listen",
        "-v", "--count=2", "--no-ack", "--raw", "--json", "--max-line", "1073741824" });
    EXPECT_EQ(options.host, QByteArray("::1"));
    EXPECT_EQ(options.port, 1);
    EXPECT_EQ(options.command, CliCommand::Listen);
    EXPECT_EQ(options.versions, QVector<int32_t>({ 3, 2 }));
    EXPECT_EQ(options.timeoutMs, 250);
    EXPECT_EQ(options.bindAddress, QByteArray("::1"));
    EXPECT_TRUE(options.verbose && options.json && options.raw && options.noAck);
    EXPECT_EQ(options.count, 2);
    EXPECT_EQ(options.maxLineSize, 1073741824);
}

TEST(CliOptions, TimeOutInSeconds)
{
    EXPECT_EQ(parsed({ "--timeout", "0", "h:1", "connect" }).timeoutMs, CliOptions::kNoTimeLimitMs);
    EXPECT_EQ(parsed({ "--timeout", "0.3", "h:1", "connect" }).timeoutMs, 300);
    // 0.0001 s is a tenth of a millisecond; it is raised to 1 ms rather than cut to 0.
    EXPECT_EQ(parsed({ "--timeout", "0.0001", "h:1", "connect" }).timeoutMs, 1);
    EXPECT_EQ(parsed({ "--timeout", "120", "h:1", "connect" }).timeoutMs, 120000);
}

TEST(CliOptions, RequestWithParameters)
{
    // The -2 is taken as the value of --ver in spite of its dash. Options may stand between the
    // parameters, which keep their order and are stored as text, not yet parsed.
    const CliOptions options = parsed({ "h:65535", "request", "ping", "n=i32:-1", "--ver", "-2", "s=str:x" });
    EXPECT_EQ(options.port, 65535);
    EXPECT_EQ(options.command, CliCommand::Request);
    EXPECT_EQ(options.requestName, QByteArray("ping"));
    EXPECT_EQ(options.params, argsOf({ "n=i32:-1", "s=str:x" }));
    EXPECT_EQ(options.requestVersion, std::optional<int32_t>(-2));
}

TEST(CliOptions, EverythingAfterDoubleDashIsPositional)
{
    // Without the double dash, --json would switch on JSON output. Here it lands in params
    // unchecked, though parseParam would refuse it for want of a key and a kind.
    const CliOptions options = parsed({ "h:1", "request", "--", "--name", "--json" });
    EXPECT_EQ(options.requestName, QByteArray("--name"));
    EXPECT_EQ(options.params, argsOf({ "--json" }));
    EXPECT_FALSE(options.json);
}

TEST(CliOptions, TimeOutGivenOrNot)
{
    // listen tells the two apart: without the option its waits for messages have no limit.
    const CliOptions fallback = parsed({ "h:1", "listen" });
    // The value alone cannot tell the two cases apart, as --timeout 10 gives the same 10000 ms as
    // the default.
    EXPECT_FALSE(fallback.has("--timeout"));
    EXPECT_EQ(fallback.timeoutMs, CliOptions::kDefaultTimeoutMs);
    for (const auto& args : { argsOf({ "-W", "2", "h:1", "listen" }), argsOf({ "h:1", "listen", "-W=2" }),
             argsOf({ "--timeout", "2", "h:1", "listen" }) }) {
        CliOptions options;
        QByteArray error;
        ASSERT_EQ(parseCommandLine(args, &options, &error), CliParse::Run) << error.constData();
        // -W is recorded under the long name, so one question covers both spellings.
        EXPECT_TRUE(options.has("--timeout"));
        EXPECT_EQ(options.timeoutMs, 2000);
    }
}

TEST(CliOptions, DecodeTakesNoEndpoint)
{
    const CliOptions fromStdin = parsed({ "--json", "decode" });
    EXPECT_EQ(fromStdin.command, CliCommand::Decode);
    // No FILE leaves decodeFile empty, while "-" is stored as given. After a double dash a file
    // name may start with a dash.
    EXPECT_TRUE(fromStdin.decodeFile.isEmpty());
    EXPECT_TRUE(fromStdin.json);
    EXPECT_EQ(parsed({ "decode", "-", "-v" }).decodeFile, QByteArray("-"));
    EXPECT_EQ(parsed({ "decode", "--", "-x.txt" }).decodeFile, QByteArray("-x.txt"));
}

TEST(CliOptions, JsonAndRawApplyToConnect)
{
    const CliOptions options = parsed({ "--json", "--raw", "h:1", "connect" });
    EXPECT_TRUE(options.json && options.raw);
}

TEST(CliOptions, RequestsFromStandardInput)
{
    // A NAME of - turns request into requests, and nothing may follow it: kBadCases has the x in
    // "request - x" refused.
    EXPECT_EQ(parsed({ "h:1", "request", "-" }).command, CliCommand::Requests);
    EXPECT_EQ(parsed({ "h:1", "requests", "--ver", "1" }).command, CliCommand::Requests);
}

TEST(CliOptions, HelpAndVersionWin)
{
    // Shared by the calls because just the outcome is checked. "bad" is no HOST:PORT and would be
    // an error by itself, yet --version wins.
    CliOptions options;
    QByteArray error;
    EXPECT_EQ(parseCommandLine(argsOf({ "--help" }), &options, &error), CliParse::Help);
    EXPECT_EQ(parseCommandLine(argsOf({ "h:1", "connect", "-h" }), &options, &error), CliParse::Help);
    EXPECT_EQ(parseCommandLine(argsOf({ "bad", "--version" }), &options, &error), CliParse::Version);
    EXPECT_EQ(parseCommandLine(argsOf({ "-V" }), &options, &error), CliParse::Version);
}

struct BadCase
{
    // An initializer_list does not own its elements. The arrays behind these lists live as long as
    // kBadCases because the rows are written out in its initialiser; a list local to a function
    // would not last.
    std::initializer_list<const char*> args;
    const char* reason;
};

// Ports run from 1 to 65535, so 0 and 65536 are the nearest misses. The -1 is consumed as the
// value of --timeout and then refused; 3000000 s would be 3000000000 ms, more than a 32-bit int
// holds. --json takes no value, so --json=1 counts as an unknown option, and a bad -W is reported
// as --timeout. An option that exists but does not fit the command gets a message of its own, as
// --count with connect does.
const BadCase kBadCases[] = {
    { {}, "missing HOST:PORT" },
    { { "h:1" }, "missing COMMAND" },
    { { "h", "connect" }, "\"h\" is not HOST:PORT" },
    { { ":1", "connect" }, "is not HOST:PORT" },
    { { "h:", "connect" }, "is not HOST:PORT" },
    { { "h:0", "connect" }, "is not HOST:PORT" },
    { { "h:65536", "connect" }, "is not HOST:PORT" },
    { { "h:+1", "connect" }, "is not HOST:PORT" },
    { { "h:x1", "connect" }, "is not HOST:PORT" },
    { { "::1:47800", "connect" }, "an IPv6 address goes in brackets" },
    { { "[::1]47800", "connect" }, "is not HOST:PORT" },
    { { "[]:1", "connect" }, "is not HOST:PORT" },
    { { "h:1", "ping" }, "unknown command \"ping\"" },
    { { "h:1", "connect", "x" }, "unexpected argument \"x\" after connect" },
    { { "h:1", "listen", "x" }, "unexpected argument \"x\" after listen" },
    { { "h:1", "requests", "x" }, "unexpected argument \"x\" after requests" },
    { { "h:1", "request" }, "request needs a NAME" },
    { { "h:1", "request", "-", "x" }, "unexpected argument \"x\" after request" },
    { { "--bogus", "h:1", "connect" }, "unknown option --bogus" },
    { { "--json=1", "h:1", "request", "x" }, "unknown option --json=1" },
    { { "h:1", "connect", "--timeout" }, "--timeout needs a value" },
    { { "--timeout", "-1", "h:1", "connect" }, "--timeout expects seconds" },
    { { "--timeout", "1e3", "h:1", "connect" }, "--timeout expects seconds" },
    { { "--timeout", "ten", "h:1", "connect" }, "--timeout expects seconds" },
    { { "--timeout", "", "h:1", "connect" }, "--timeout expects seconds" },
    { { "--timeout", "3000000", "h:1", "connect" }, "--timeout expects seconds" },
    { { "--versions", "1,,2", "h:1", "connect" }, "--versions expects a list of i32 numbers" },
    { { "--versions", "", "h:1", "connect" }, "--versions expects a list of i32 numbers" },
    { { "--versions", "1;2", "h:1", "connect" }, "--versions expects a list of i32 numbers" },
    { { "--bind=", "h:1", "connect" }, "--bind expects an address" },
    { { "--tls-ca=", "h:1", "connect" }, "--tls-ca expects a file" },
    { { "--tls-bogus", "x", "h:1", "connect" }, "unknown option --tls-bogus" },
    { { "--tls-ca", "ca.pem", "--tls-cert", "c.pem", "h:1", "connect" }, "--tls-cert and --tls-key go together" },
    { { "--tls-key", "c.key", "--tls-ca", "ca.pem", "h:1", "connect" }, "--tls-cert and --tls-key go together" },
    { { "--tls-cert", "c.pem", "--tls-key", "c.key", "h:1", "connect" }, "--tls-cert needs --tls-ca or" },
    { { "--tls-ca", "ca.pem", "decode" }, "--tls-ca does not apply to decode" },
    { { "--ver", "v2", "h:1", "request", "x" }, "--ver expects an i32 number, not \"v2\"" },
    { { "--count", "0", "h:1", "listen" }, "--count expects a number of messages" },
    { { "--count", "2", "h:1", "connect" }, "--count applies to listen only" },
    { { "--count", "2", "h:1", "request", "x" }, "--count applies to listen only" },
    { { "--ver", "2", "h:1", "listen" }, "--ver applies to request and requests only" },
    { { "--no-ack", "h:1", "connect" }, "--no-ack applies to request, requests and listen only" },
    { { "h:1", "decode" }, "decode reads captured lines and takes no HOST:PORT" },
    { { "decode", "a", "b" }, "unexpected argument \"b\" after decode's FILE" },
    { { "decode", "--count", "1" }, "--count applies to listen only" },
    { { "decode", "--no-ack" }, "--no-ack applies to request" },
    { { "decode", "--raw" }, "--raw does not apply to decode" },
    { { "-W", "1", "decode" }, "--timeout does not apply to decode" },
    { { "decode", "--versions", "1" }, "--versions does not apply to decode" },
    { { "decode", "--bind", "::1" }, "--bind does not apply to decode" },
    { { "-W", "x", "h:1", "listen" }, "--timeout expects seconds" },
    { { "--max-line", "0", "h:1", "listen" }, "--max-line expects a number of bytes from 1 to 1073741824" },
    { { "--max-line=1073741825", "h:1", "listen" }, "--max-line expects a number of bytes" },
    { { "--max-line", "1k", "h:1", "listen" }, "--max-line expects a number of bytes" },
    { { "decode", "--max-line", "5" }, "--max-line does not apply to decode" },
};

TEST(CliOptions, UsageErrorsSayWhy)
{
    for (const BadCase& c : kBadCases) {
        CliOptions options;
        // New for each row, so that a text left by the row before cannot satisfy the check.
        QByteArray error;
        const QList<QByteArray> args = argsOf(c.args);
        EXPECT_EQ(parseCommandLine(args, &options, &error), CliParse::Bad) << args.join(' ').constData();
        EXPECT_TRUE(error.contains(c.reason)) << args.join(' ').constData() << " gave: " << error.constData();
    }
}

TEST(CliOptions, EndpointText)
{
    EXPECT_EQ(endpointText("127.0.0.1", 47800), QByteArray("127.0.0.1:47800"));
    // An IPv6 host gets its brackets back, without which the port's colon could not be told from
    // those of the address.
    EXPECT_EQ(endpointText("::1", 1), QByteArray("[::1]:1"));
}

} // namespace
