/*
 * Runs the client program against a live echo host and checks output, error text and exit status
 * for requests, connects, input from standard input and failures. The fixture starts a host for
 * each test, and run() puts its endpoint in place of the word HOST. The host can refuse a client
 * while it is busy with another, so tests that run several clients in a row wait for the earlier
 * ones to be gone. The IPv6 test starts a host of its own, on the other loopback address.
 */
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

class CliEchoHost : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.serving()); }

    ClientRun run(QStringList args, const QByteArray& input = QByteArray())
    {
        // Works on the by-value copy of the arguments. It replaces HOST wherever it occurs inside
        // an argument, so test parameters must not contain that word.
        args.replaceInStrings("HOST", host.endpoint());
        return runClient(args, input);
    }

    EchoHost host;
};

TEST_F(CliEchoHost, RoundTripEchoesEveryKind)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("data.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromHex("000102ff"));
    file.close();
    const QString at = "@" + file.fileName();
    // In the s parameter only the first "=" and the first ":" after it separate name, kind and
    // value; the rest, "a:b=c" and the quotes, is text. A backslash keeps a comma inside an array
    // item, so tags has two items, not three. An @ reads the bytes from the file, also as a single
    // item of a bin array.
    const ClientRun run = this->run({ "HOST", "request", "echo", "i=i32:-42", "l=i64:-9000000000", "s=str:a:b=c \"q\"",
        "b=bin:00ff10", "data=bin:" + at, "tags=str[]:x,y\\,z", "values=i32[]:1,-2,3", "count=i64[]:9000000000",
        "text=str[]:", "value=bin[]:00," + at, "any_name=i32:1" });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    // Parameters come back sorted by name, not in the order given. The empty str array shows as
    // "[] 0", because without items nothing carries its kind.
    EXPECT_EQ(run.out, QByteArray(R"(type: RES
id: 2
req_id: 1
ver: 3
name: "echo"
err_code: 0
err_text: ""
params: 11
  any_name: i32 1
  b: bin 00ff10
  count: i64[] 1
    [0] 9000000000
  data: bin 000102ff
  i: i32 -42
  l: i64 -9000000000
  s: str "a:b=c \"q\""
  tags: str[] 2
    [0] "x"
    [1] "y,z"
  text: [] 0
  value: bin[] 2
    [0] 00
    [1] 000102ff
  values: i32[] 3
    [0] 1
    [1] -2
    [2] 3
)"));
    EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
}

TEST_F(CliEchoHost, JsonLineWithTheAgreedVersion)
{
    const ClientRun run =
        this->run({ "--json", "--versions", "1,2", "HOST", "request", "echo", "i=i32:5", "tags=str[]:a", "b=bin:ff" });
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    // The byte ff is "/w==" in Base64, and the encoder escapes the slash, hence the backslash in
    // the expected text.
    EXPECT_EQ(run.out,
        QByteArray(R"({"err_code":0,"err_text":"","id":2,"name":"echo","params":{"b":"(BIN)\/w==",)"
                   R"("i":"(I32)5","tags":["(STR)a"]},"qiv":"2.0","req_id":1,"type":"RES","ver":2})"
                   "\n"));
}

TEST_F(CliEchoHost, ConnectPrintsTheAgreedVersion)
{
    // The host does not share version 9, so the agreed one is 2, although 9 was listed first.
    const ClientRun quiet = run({ "--versions", "9,2", "HOST", "connect" });
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err.constData();
    EXPECT_EQ(quiet.out, QByteArray("agreed version: 2\n"));
    EXPECT_TRUE(quiet.err.isEmpty());
    // The argument is the total of clients gone since the host started, not the number since the
    // last call: 1 here, 2 after the next run.
    ASSERT_TRUE(host.waitForClientsGone(1));

    const ClientRun verbose = run({ "-v", "HOST", "connect" });
    EXPECT_EQ(verbose.exitCode, 0);
    EXPECT_TRUE(verbose.err.contains("halvo-client: handshake done, agreed version 3\n")) << verbose.err.constData();
    ASSERT_TRUE(host.waitForClientsGone(2));

    const ClientRun json = run({ "--json", "--versions", "1", "HOST", "connect" });
    EXPECT_EQ(json.exitCode, 0) << json.err.constData();
    EXPECT_EQ(json.out, QByteArray("{\"agreed_version\":1}\n"));
}

TEST_F(CliEchoHost, RequestsFromStandardInput)
{
    // Covers a comment, a blank line, a quoted value with a space, a JSON request after leading
    // spaces, and a last line without a line feed. Only three of the five lines are requests.
    const QByteArray input = "# requests for the echo host\n"
                             "\n"
                             "echo s=str:'two words' values=i32[]:\n"
                             "  {\"name\":\"echo\",\"params\":{\"i\":\"(I32)7\"}}\n"
                             "time";
    const ClientRun run = this->run({ "--json", "HOST", "requests" }, input);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    const QList<QByteArray> lines = run.out.split('\n');
    // Three lines that each end in a line feed split into four parts, the last one empty.
    ASSERT_EQ(lines.size(), 4) << run.out.constData();
    // Ids run on across both directions: request 1 is answered by message 2, request 3 by message
    // 4, and the last request is 5.
    EXPECT_EQ(lines[0],
        QByteArray(R"({"err_code":0,"err_text":"","id":2,"name":"echo","params":{"s":"(STR)two words",)"
                   R"("values":[]},"qiv":"2.0","req_id":1,"type":"RES","ver":3})"));
    EXPECT_EQ(lines[1],
        QByteArray(R"({"err_code":0,"err_text":"","id":4,"name":"echo","params":{"i":"(I32)7"},)"
                   R"("qiv":"2.0","req_id":3,"type":"RES","ver":3})"));
    // The clock values differ on each run, so this answer is matched by a pattern.
    EXPECT_TRUE(QString::fromUtf8(lines[2]).contains(QRegularExpression(
        R"re("params":\{"epoch":"\(I64\)\d+","time":"\(STR\)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}"\},)re"
        R"re(.*"req_id":5)re")))
        << lines[2].constData();
    EXPECT_TRUE(lines[3].isEmpty());
}

// A value that no reader reads whole cannot be rebuilt and is left out; an array that mixes kinds
// comes back whole.
TEST_F(CliEchoHost, ValuesWithoutAKindAreLeftOut)
{
    // In m the bare 2 has no kind, which drops the whole array, while each item of x has one, so x
    // survives although its kinds differ. The empty array e is kept too.
    const QByteArray input = R"({"name":"echo","params":{"n":5,"o":{"i":"(I32)1"},"u":"(XYZ)1",)"
                             R"("m":["(I32)1",2],"x":["(I32)1","(STR)x","(BIN)eQ=="],"e":[],"i":"(I32)3"}})";
    const ClientRun run = this->run({ "--json", "HOST", "requests" }, input);
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out,
        QByteArray(R"({"err_code":0,"err_text":"","id":2,"name":"echo","params":{"e":[],"i":"(I32)3",)"
                   R"("x":["(I32)1","(STR)x","(BIN)eQ=="]},"qiv":"2.0","req_id":1,"type":"RES","ver":3})"
                   "\n"));
    for (const char* name : { "m", "n", "o", "u" }) {
        EXPECT_TRUE(run.err.contains("input line 1: warning: parameter \"" + QByteArray(name) + "\" has no kind"))
            << name << ": " << run.err.constData();
    }
}

TEST_F(CliEchoHost, BadInputLineStopsTheRun)
{
    const ClientRun run = this->run({ "--json", "HOST", "request", "-" }, "echo i=i32:1\necho i=i32:x\necho\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.count('\n'), 1) << run.out.constData();
    EXPECT_EQ(
        run.err, QByteArray("halvo-client: input line 2: bad parameter \"i=i32:x\": \"x\" is not an i32 number\n"));
}

struct Failure
{
    QStringList args;
    int exitCode;
    const char* line;
    // Whether the session gets far enough for the host to count it as a client. A refused
    // handshake adds nothing, and waiting for it would run into the time-out.
    bool reachesConnected;
};

// One host for all, one after the other, as a person would try them.
TEST_F(CliEchoHost, FailuresAndTheirExitCodes)
{
    const Failure failures[] = {
        { { "--timeout", "0.5", "HOST", "listen" }, 4, "halvo-client: time-out waiting for a message (0.5 s)\n", true },
        { { "--versions", "99", "HOST", "connect" }, 3,
            "halvo-client: handshake refused: the server closed the connection in exchange 3 "
            "(likely no common version with 99)\n",
            false },
        { { "--ver", "2", "HOST", "request", "echo" }, 5,
            "halvo-client: the server closed the connection while waiting for the ACK of request 1 "
            "(the request's version 2 is not the agreed version 3)\n",
            true },
        { { "--bind", "127.0.0.2", "HOST", "connect" }, 3,
            "halvo-client: handshake refused: the server closed the connection in exchange 1 (likely this "
            "client's address is not the one the server admits, or the server is busy with another client)\n",
            false },
    };
    int sessions = 0;
    for (const Failure& failure : failures) {
        const ClientRun run = this->run(failure.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, failure.exitCode) << failure.args.join(' ').toStdString();
        EXPECT_EQ(run.err, QByteArray(failure.line));
        EXPECT_TRUE(run.out.isEmpty());
        sessions += failure.reachesConnected ? 1 : 0;
        // After a refused handshake the total is unchanged, so this returns for the sessions
        // already gone.
        ASSERT_TRUE(host.waitForClientsGone(sessions));
    }
    // Shows that the host still serves after all these failures.
    const ClientRun after = run({ "HOST", "request", "time" });
    EXPECT_EQ(after.exitCode, 0) << after.err.constData();
}

TEST(CliEchoHostIpv6, RequestOverIpv6)
{
    // Machines without an IPv6 loopback skip the test instead of failing it.
    if (!canBind("::1")) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    EchoHost host("::1");
    ASSERT_TRUE(host.serving());
    const ClientRun run = runClient({ "--json", host.endpoint(), "request", "echo", "i=i32:6" });
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_TRUE(run.out.contains(R"("params":{"i":"(I32)6"})")) << run.out.constData();
}

} // namespace
