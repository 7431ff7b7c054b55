/*
 * Checks the client's exit status and error text where no server is needed: wrong usage, bad
 * parameters or files, a refused connection, and the help and version texts. Status 1 stands for
 * errors found before connecting, 2 for a failed connection, 0 for success. Failures must leave
 * standard output empty and write exactly one line of error text.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

struct Case
{
    QStringList args;
    int exitCode;
    // Null where only the status and the single line are checked, not the wording.
    const char* line;
};

// Runs that need no server: usage errors, and nothing listening at the port.
TEST(CliExitCodes, WithoutAServer)
{
    const QString closed = "127.0.0.1:" + QString::number(unusedPort());
    // Nothing listens at this port, so any attempt to connect would end in status 2. A row that
    // expects 1 with a valid endpoint therefore proves that its check comes before the connection.
    const Case cases[] = {
        { { "--bogus", closed, "connect" }, 1, "halvo-client: unknown option --bogus (see --help)\n" },
        { {}, 1, "halvo-client: missing HOST:PORT (see --help)\n" },
        { { "127.0.0.1", "connect" }, 1,
            "halvo-client: \"127.0.0.1\" is not HOST:PORT (an IPv6 address goes in brackets: [::1]:47800) (see "
            "--help)\n" },
        // The parameters are checked before connecting: no connection error comes first.
        { { closed, "request", "p", "n=i32:x" }, 1,
            "halvo-client: bad parameter \"n=i32:x\": \"x\" is not an i32 number\n" },
        { { closed, "request", "p", "b=bin:@missing-file.bin" }, 1, nullptr },
        // So are the TLS files.
        { { "--tls-ca", "missing-ca.pem", closed, "connect" }, 1, nullptr },
        { { "--tls-fingerprint", "AB:CD", closed, "connect" }, 1, nullptr },
        { { closed, "connect" }, 2, nullptr },
        { { closed, "listen" }, 2, nullptr },
        { { "[::1]:" + closed.section(':', 1), "connect" }, 2, nullptr },
    };
    for (const Case& c : cases) {
        const ClientRun run = runClient(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.constData();
        if (c.line != nullptr) {
            EXPECT_EQ(run.err, QByteArray(c.line));
        }
    }
}

TEST(CliExitCodes, CannotConnectNamesTheReason)
{
    const QString closed = "127.0.0.1:" + QString::number(unusedPort());
    const ClientRun run = runClient({ closed, "connect" });
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "halvo-client: cannot connect to " + closed.toUtf8() + ": Connection refused\n");
}

TEST(CliExitCodes, HelpAndVersion)
{
    const ClientRun help = runClient({ "--help" });
    EXPECT_EQ(help.exitCode, 0);
    // Spot checks of options, commands and sections, so the help text can be reworded without
    // changing the test.
    for (const char* text : { "--versions LIST", "--bind ADDR", "-W, --timeout SECONDS", "--max-line BYTES", "--ver N",
             "--json", "--raw", "--no-ack", "--count N", "--verbose", "--version", "Exit status", "requests",
             "decode [FILE]", "SIGTERM" }) {
        EXPECT_TRUE(help.out.contains(text)) << text;
    }
    // help2man takes the program's name and version from the first line.
    const ClientRun version = runClient({ "--version" });
    EXPECT_EQ(version.exitCode, 0);
    const QByteArray firstLine = version.out.left(version.out.indexOf('\n'));
    EXPECT_TRUE(QRegularExpression(R"(^halvo-client \d+\.\d+\.\d+$)").match(QString::fromUtf8(firstLine)).hasMatch())
        << version.out.constData();
}

} // namespace
