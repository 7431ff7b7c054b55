/*
 * Sends handshake lines to a server in this process and checks its answers, the host's notices and
 * the log. A handshake has three exchanges: the prefix with the format tag, the protocol revision,
 * and a version request whose answer carries the agreed version. When they succeed the host gets
 * an LNK; when a line is refused the connection closes, the log gets a code and a reason, and the
 * host hears nothing. The tests send good lines, one faulty line at each stage, other encodings,
 * and lines split or joined in unusual ways.
 */
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "handshakelines.h"
#include "hvclientmsg.h"
#include "hvwire.h"
#include "wirefixture.h"

using namespace HandshakeLines;

namespace {

constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;
// Not sorted, so that the order shows: the log must list the versions as configured, and taking
// the first common one, 1, would not give the expected 2.
const QVector<int32_t> kHostVersions = { 3, 1, 2 };

WireHostOptions hostWithVersions(const QVector<int32_t>& versions)
{
    WireHostOptions options;
    options.versions = versions;
    return options;
}

// Compares the raw line, so the encoding counts as well as the content. A failed read leaves only
// this helper; the test goes on.
void expectAnswer(HvClient& client, const QByteArray& expected)
{
    QByteArray answer;
    ASSERT_EQ(client.readLine(&answer, kAnswerMs), HvClientStatus::Ok) << client.errorText().constData();
    EXPECT_EQ(answer, expected);
}

void expectVersionAnswer(HvClient& client, int32_t reqId, int32_t agreed)
{
    QByteArray line;
    ASSERT_EQ(client.readLine(&line, kAnswerMs), HvClientStatus::Ok) << client.errorText().constData();
    const QByteArray payload = HvWire::fromBase64Url(line);
    ASSERT_TRUE(payload.startsWith('a')) << line.constData();
    HvMsg answer;
    // The first byte is the format tag and not part of the JSON, so it is cut off before parsing.
    answer.fromJson(payload.mid(1));
    EXPECT_EQ(answer.type(), SRS);
    EXPECT_EQ(answer.reqId(), reqId);
    // Tells a version that was really read from a default returned for a missing or mistyped
    // parameter.
    int32_t err = 0;
    EXPECT_EQ(answer.getParamI32("version", &err), agreed);
    EXPECT_EQ(err, 0);
}

// Also takes the LNK off the queue, so the next notice read belongs to what follows the handshake.
void expectLink(WireHost& host, int32_t version)
{
    const WireNotice link = host.nextNotice(kAnswerMs);
    EXPECT_EQ(link.type, HVS_MSG_LNK) << link;
    EXPECT_EQ(link.version, version);
}

} // namespace

// The host's 3, 1, 2 and the client's 1, 2, 5 share 1 and 2, so 2 must be agreed.
TEST(WireHandshake, WorkedExampleAgreesOnTheLargestCommonVersion)
{
    WireHost host(hostWithVersions(kHostVersions));
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);

    // With false, writeLine sends the text unchanged; first() and encoded() have done the encoding
    // already.
    ASSERT_EQ(client->writeLine(first(), false), HvClientStatus::Ok);
    // "YQ" is the Base64url form of the tag "a"; the prefix before it is plain text.
    expectAnswer(*client, "qiv_YQ");
    ASSERT_EQ(client->writeLine(encoded(revisionPayload()), false), HvClientStatus::Ok);
    expectAnswer(*client, encoded(revisionPayload()));
    // Two exchanges do not make a link; the state changes only after the third.
    EXPECT_EQ(hvs_get_connection_state(nullptr), 0);

    // The id 17 and the message version 9 are unlike any user version here, so the checks below
    // show that the answer repeats them and does not mix them up with the agreed version.
    ASSERT_EQ(client->writeLine(encoded(payloadOf(versionRequest(17, { 1, 2, 5 }, 9))), false), HvClientStatus::Ok);
    QByteArray line;
    ASSERT_EQ(client->readLine(&line, kAnswerMs), HvClientStatus::Ok);
    HvMsg answer;
    answer.fromJson(HvWire::fromBase64Url(line).mid(1));
    EXPECT_EQ(answer.type(), SRS);
    EXPECT_EQ(answer.id(), 0);
    EXPECT_EQ(answer.reqId(), 17);
    EXPECT_EQ(answer.version(), 9);
    EXPECT_EQ(answer.name(), QByteArray("version"));
    EXPECT_EQ(answer.errCode(), 0);
    EXPECT_TRUE(answer.errText().isEmpty());
    int32_t err = 0;
    EXPECT_EQ(answer.getParamI32("version", &err), 2);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(answer.params().size(), 1u);

    expectLink(host, 2);
    int32_t version = 0;
    EXPECT_EQ(hvs_get_connection_state(&version), 1);
    EXPECT_EQ(version, 2);
    EXPECT_TRUE(host.waitForLog("INFO CONNECTED (user protocol: 2)", kLogMs));
    // The count of 1 shows that the last handshake state leads straight to connected, and does so
    // once.
    EXPECT_EQ(host.logCount("state: [connecting(6)]->[connected]"), 1);
}

namespace {

// One faulty line, the exchange it is sent in, and the code and reason the log must show for it.
struct HandshakeFailure
{
    const char* what;
    int exchange; // the exchange whose client line is the faulty one
    QByteArray line;
    int code;
    // The words of the reason line, which quotes the line after them.
    QByteArray reason;
};

// Offers version 1, which the host supports, so that only the message type or the name can be the
// cause of the refusal.
HvMsg requestWithVersions(int32_t type, const QByteArray& name)
{
    HvMsg msg = type == SRQ ? HvClientMsg::makeServiceRequest(1, 0, name) : HvClientMsg::makeRequest(0, name);
    msg.setEmptyArray("version");
    msg.addArrayItemI32("version", 1);
    return msg;
}

// Gives the version as a plain number where an array is required.
HvMsg requestWithoutArray()
{
    HvMsg msg = HvClientMsg::makeServiceRequest(1, 0, "version");
    msg.setParamI32("version", 1);
    return msg;
}

// The valid 1 comes first and would be enough to agree on; the text item after it must still make
// the whole request fail.
HvMsg requestWithTextItem()
{
    HvMsg msg = versionRequest(1, { 1 });
    msg.addArrayItemStr("version", "2");
    return msg;
}

// Raw strings, because the reasons contain quotation marks.
const QByteArray kNoPrefix = R"(First handshake line does not start with "qiv_")";
const QByteArray kNotTagAlone = R"(First handshake line is not "qiv_" and the format tag alone)";
const QByteArray kNoTag = R"(Handshake line lacks the format tag "a")";
const QByteArray kNotRevision = "Handshake line is not the revision qiv_2.0";
const QByteArray kNotArray = R"(Version request's "version" is not an array)";

// A code has its meaning only together with the exchange: -3 stands for a wrong revision in
// exchange 2 and for an unreadable message in exchange 3. Rows about the tag encode their payload
// directly, while the others use the lambda, which adds the right tag.
std::vector<HandshakeFailure> handshakeFailures()
{
    const auto line = [](const HvMsg& msg) { return encoded(payloadOf(msg)); };
    return {
        { "not the protocol prefix", 1, "hello", -1, kNoPrefix },
        { "shorter than the prefix", 1, "qiv", -1, kNoPrefix },
        { "prefix in other case", 1, "QIV_YQ", -1, kNoPrefix },
        { "prefix without a tag", 1, "qiv_", -2, kNotTagAlone },
        { "prefix with another tag", 1, "qiv_" + encoded("b"), -2, kNotTagAlone },
        { "prefix with tag and more", 1, "qiv_" + encoded("ab"), -2, kNotTagAlone },
        { "revision without tag", 2, encoded("bqiv_2.0"), -2, kNoTag },
        { "other revision", 2, encoded("aqiv_2.1"), -3, kNotRevision },
        { "tag alone", 2, encoded("a"), -3, kNotRevision },
        { "version request without tag", 3, encoded(versionRequest(1, { 1 }).toJson()), -2, kNoTag },
        { "not JSON", 3, encoded("a{\"type\":"), -3, "Version request is not a message" },
        { "a REQ", 3, line(requestWithVersions(REQ, "version")), -4, "Version request is not an SRQ message" },
        { "another name", 3, line(requestWithVersions(SRQ, "versions")), -5,
            R"(Service request is not named "version")" },
        { "no common version", 3, line(versionRequest(1, { 5 })), -6,
            "No user-protocol version in common: the host supports 3, 1, 2, the client offers 5" },
        { "version not an array", 3, line(requestWithoutArray()), -7, kNotArray },
        { "version missing", 3, line(HvClientMsg::makeServiceRequest(1, 0, "version")), -7, kNotArray },
        { "text item in the array", 3, line(requestWithTextItem()), -8,
            "Version request offers a version that is not a number" },
    };
}

// Runs the good exchanges before the faulty one: none for 1, the first for 2, the first two for 3.
void runUpTo(HvClient& client, int exchange)
{
    if (exchange > 1) {
        ASSERT_EQ(client.exchange1(kAnswerMs), HvClientStatus::Ok);
    }
    if (exchange > 2) {
        ASSERT_EQ(client.exchange2(kAnswerMs), HvClientStatus::Ok);
    }
}

} // namespace

// One host takes all the faulty clients in turn, so each row also shows that the failure before it
// left the server able to accept again.
TEST(WireHandshake, EachFailureClosesTheConnectionWithItsCodeAndReason)
{
    WireHost host(hostWithVersions(kHostVersions));
    ASSERT_TRUE(host.running());
    for (const HandshakeFailure& failure : handshakeFailures()) {
        SCOPED_TRACE(failure.what);
        const QByteArray logged = "ERROR Connecting error (recieving, " + QByteArray::number(failure.code) + ")";
        // Several rows share a code, -2 alone occurs in five, so the lines already logged are
        // counted before the faulty line goes out and one more is waited for.
        const int before = host.logCount(logged);
        // The log quotes the line as it was sent, still encoded, so it can be compared with the
        // row's own text.
        const QByteArray reason = "WARNING " + failure.reason + ": " + failure.line;
        const int reasonsBefore = host.logCount(reason);
        std::unique_ptr<HvClient> client = host.openClient();
        ASSERT_TRUE(client);
        runUpTo(*client, failure.exchange);
        ASSERT_EQ(client->writeLine(failure.line, false), HvClientStatus::Ok);
        QByteArray answer;
        EXPECT_EQ(client->readLine(&answer, kAnswerMs), HvClientStatus::Closed) << answer.constData();
        EXPECT_TRUE(host.waitForLog(logged, kLogMs, before + 1));
        EXPECT_TRUE(host.waitForLog(reason, kLogMs, reasonsBefore + 1)) << reason.constData();
    }
    // None of the refused handshakes may have given the host a notice, neither LNK nor BRK.
    EXPECT_TRUE(host.queueStaysEmpty(500));
    EXPECT_EQ(hvs_get_connection_state(nullptr), 0);

    const QList<QByteArray> log = host.logLines();
    // Finds the row without a common version. Its five log lines must stand together in this
    // order, as the offsets below assume; the size is checked first so that the last index exists.
    const int warning = log.indexOf("WARNING Incompatible command protocol version");
    ASSERT_GE(warning, 0);
    ASSERT_LT(warning + 4, log.size());
    EXPECT_EQ(log[warning + 1], QByteArray("INFO Supported: 3, 1, 2"));
    EXPECT_EQ(log[warning + 2], QByteArray("INFO Suggested: 5"));
    EXPECT_EQ(log[warning + 3], QByteArray("ERROR Connecting error (recieving, -6)"));
    // Only the start is compared, because the quoted client line follows the reason.
    EXPECT_TRUE(log[warning + 4].startsWith("WARNING No user-protocol version in common"))
        << log[warning + 4].constData();
}

namespace {

// How the client frames its three handshake lines; the server must read them all the same.
struct Framing
{
    const char* what;
    // Turns a payload into the text of a line, without what stands before or after it.
    std::function<QByteArray(const QByteArray&)> encode;
    QByteArray lineEnd;
    QByteArray lineStart;
};

// Puts three characters from outside both Base64 alphabets after positions 0, 3, 6 and so on, so
// "YQ" becomes "Y!*.Q". A decoder has to skip them to read the line.
QByteArray withJunk(const QByteArray& text)
{
    QByteArray result;
    for (int i = 0; i < text.size(); ++i) {
        result += text[i];
        if (i % 3 == 0)
            result += "!*.";
    }
    return result;
}

std::vector<Framing> framings()
{
    const auto url = [](const QByteArray& p) { return HvWire::toBase64Url(p); };
    // Qt keeps the padding unless told to omit it, so "a" becomes "YQ==".
    const auto urlPadded = [](const QByteArray& p) { return p.toBase64(QByteArray::Base64UrlEncoding); };
    const auto standard = [](const QByteArray& p) { return p.toBase64(); };
    const auto junk = [](const QByteArray& p) { return withJunk(HvWire::toBase64Url(p)); };
    return {
        { "Base64url with CRLF", url, "\r\n", "" },
        { "Base64url padded", urlPadded, "\n", "" },
        { "standard Base64", standard, "\n", "" },
        { "standard Base64 with CRLF", standard, "\r\n", "" },
        { "junk characters", junk, "\n", "" },
        { "surrounding white space", url, " \t\r\n", " \t" },
    };
}

// A version request whose standard Base64 form holds "+" and "/": "~" and "?" at a position
// of 2 mod 3 end a 3-byte group with the 6-bit values 62 and 63.
HvMsg versionRequestWithUrlUnsafeText()
{
    HvMsg request = versionRequest(5, { 1 });
    // Three equal characters in a row cover all three places in a byte group, so one of them falls
    // on the needed place wherever the text starts in the JSON.
    request.setParamStr("note", "~~~???");
    return request;
}

} // namespace

TEST(WireHandshake, AcceptsPaddingStandardAlphabetCrLfAndJunk)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    const HvMsg request = versionRequestWithUrlUnsafeText();
    // Guards the test itself: without these two characters the standard and the URL alphabets give
    // the same text, and the rows would prove nothing about them.
    ASSERT_TRUE(payloadOf(request).toBase64().contains('+'));
    ASSERT_TRUE(payloadOf(request).toBase64().contains('/'));
    for (const Framing& framing : framings()) {
        SCOPED_TRACE(framing.what);
        std::unique_ptr<HvClient> client = host.openClient();
        ASSERT_TRUE(client);
        const auto frame = [&framing](const QByteArray& text) { return framing.lineStart + text + framing.lineEnd; };
        // The prefix stays plain in every framing and only the tag after it is encoded; with junk
        // the line reads "qiv_Y!*.Q".
        ASSERT_EQ(client->writeRaw(frame("qiv_" + framing.encode("a"))), HvClientStatus::Ok);
        expectAnswer(*client, "qiv_YQ");
        ASSERT_EQ(client->writeRaw(frame(framing.encode(revisionPayload()))), HvClientStatus::Ok);
        expectAnswer(*client, encoded(revisionPayload()));
        ASSERT_EQ(client->writeRaw(frame(framing.encode(payloadOf(request)))), HvClientStatus::Ok);
        expectVersionAnswer(*client, 5, 1);
        expectLink(host, 1);
        client->close();
        // The BRK has to be taken before the next round, whose first notice must be its own LNK.
        // It also shows that the old link is over before the next client connects.
        EXPECT_EQ(host.nextNotice(kAnswerMs).type, HVS_MSG_BRK);
    }
}

TEST(WireHandshake, ServerLinesAreUnpaddedBase64url)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    QList<QByteArray> lines;
    QByteArray line;
    ASSERT_EQ(client->writeLine(first(), false), HvClientStatus::Ok);
    ASSERT_EQ(client->readLine(&line, kAnswerMs), HvClientStatus::Ok);
    // With true, writeLine encodes the payload itself, unlike the call for the first line.
    ASSERT_EQ(client->writeLine(revisionPayload(), true), HvClientStatus::Ok);
    ASSERT_EQ(client->readLine(&line, kAnswerMs), HvClientStatus::Ok);
    // "aqiv_2.0" is 8 bytes: its padded form would end in "=".
    EXPECT_EQ(line, QByteArray("YXFpdl8yLjA"));
    ASSERT_EQ(client->writeLine(payloadOf(versionRequest(1, { 1 })), true), HvClientStatus::Ok);
    ASSERT_EQ(client->readLine(&line, kAnswerMs), HvClientStatus::Ok);
    lines.append(line);
    expectLink(host, 1);

    // Bytes "~" and "?" at positions of 2 mod 3 give the 6-bit values 62 and 63.
    ASSERT_EQ(hvs_msgout_create_new_signal(1, "sig"), 0);
    // The repeated groups make sure that "-" and "_" appear in the encoded line, the two
    // characters that set this alphabet apart from the standard one.
    ASSERT_EQ(hvs_msgout_set_param_utf8_string("text", "~~~???~~~???", -1), 0);
    ASSERT_EQ(hvs_msgout_send(nullptr), 0);
    ASSERT_EQ(client->readLine(&line, kAnswerMs), HvClientStatus::Ok);
    EXPECT_TRUE(line.contains('-'));
    EXPECT_TRUE(line.contains('_'));
    EXPECT_TRUE(HvWire::fromBase64Url(line).contains("~~~???~~~???"));
    lines.append(line);

    for (const QByteArray& sent : lines) {
        EXPECT_FALSE(sent.contains('=')) << sent.constData();
        EXPECT_FALSE(sent.contains('+')) << sent.constData();
        EXPECT_FALSE(sent.contains('/')) << sent.constData();
        // Decoding and encoding again must give the same bytes. This catches stray characters too,
        // which a lenient decoder would skip unseen.
        EXPECT_EQ(
            HvWire::fromBase64Url(sent).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals), sent);
    }
}

TEST(WireHandshake, FirstLineInSeveralSegmentsIsAwaited)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    // The cuts fall inside the prefix and inside the encoded tag, and the line feed comes only
    // with the last piece.
    for (const QByteArray& piece : { QByteArray("q"), QByteArray("iv_Y"), QByteArray("Q\n") }) {
        ASSERT_EQ(client->writeRaw(piece), HvClientStatus::Ok);
        // The pause makes it likely that each piece is read on its own and not joined with the
        // next.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    expectAnswer(*client, "qiv_YQ");
    ASSERT_EQ(client->exchange2(kAnswerMs), HvClientStatus::Ok);
    ASSERT_EQ(client->exchange3({ 1 }, nullptr, kAnswerMs), HvClientStatus::Ok);
    expectLink(host, 1);
    // An unfinished line must not have been judged as a wrong one on the way.
    EXPECT_EQ(host.logCount("Connecting error"), 0);
}

TEST(WireHandshake, ThreeLinesInOneSegmentReachConnected)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    // The client sends everything without waiting for answers, so the server must keep what
    // follows the first line and work through it in order, giving one answer to each line.
    ASSERT_EQ(client->writeRaw(first() + "\n" + encoded(revisionPayload()) + "\n"
                  + encoded(payloadOf(versionRequest(3, { 1 }))) + "\n"),
        HvClientStatus::Ok);
    expectAnswer(*client, "qiv_YQ");
    expectAnswer(*client, encoded(revisionPayload()));
    expectVersionAnswer(*client, 3, 1);
    expectLink(host, 1);
}

TEST(WireHandshake, BlankLinesBeforeExchangeTwoAndThreeAreSkipped)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->exchange1(kAnswerMs), HvClientStatus::Ok);
    // The next line read must be the answer to the revision, so the blank line gets neither an
    // answer nor a refusal.
    ASSERT_EQ(client->writeRaw("\n" + encoded(revisionPayload()) + "\n"), HvClientStatus::Ok);
    expectAnswer(*client, encoded(revisionPayload()));
    // Two blank lines: one of white space ending in CRLF, and one that is empty.
    ASSERT_EQ(client->writeRaw(" \t\r\n\n" + encoded(payloadOf(versionRequest(3, { 1 }))) + "\n"), HvClientStatus::Ok);
    expectVersionAnswer(*client, 3, 1);
    expectLink(host, 1);
}
