/*
 * Ends an established connection in a different way for each table row and checks what the host
 * learns of it. A row's function acts on the client or the server; the shared test body then takes
 * the next notice, which must be the BRK with the row's code and reason, and compares the log with
 * the row's texts. The queue must then stay empty, so an end that is noticed in two places still
 * has to be reported once. A row that causes other notices has to take them from the queue itself.
 */
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "halvo_server.h"
#include "hvwire.h"
#include "wirefixture.h"

namespace {

constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;
// Long enough for a second notice of the same end, if one were coming, to be queued.
constexpr int kQuietMs = 1500;
// Small enough that one row can pass it; the other rows' lines fit.
constexpr int kLineLimit = 4096;

// One way for a connection to end, with the notice and the log entries expected from it. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct ConnectionEnd
{
    const char* name;
    // Must leave the BRK in the queue, because the test body reads it afterwards. A failed ASSERT
    // in here leaves only this function, and the test body goes on.
    std::function<void(WireHost&, HvClient&)> end;
    int32_t code;
    // Tells an error text that has to be empty, as when the host stops, from one that the row
    // leaves unchecked.
    bool checkText;
    QByteArray text;
    QByteArray logged; // a log entry that this end leaves
    QByteArray absent; // one that it must not leave (none when empty)
    // The BRK's reason and the one reason line in the log, at INFO for an ordinary end, else WARNING.
    QByteArray reason;
    bool ordinary;
};

class WireBreakNotice : public testing::TestWithParam<ConnectionEnd>
{
};

void expectClosedByServer(HvClient& client)
{
    QByteArray line;
    EXPECT_EQ(client.readLine(&line, kAnswerMs), HvClientStatus::Closed) << line.constData();
}

// A line of the client's as `content` says (encoded or raw), after which the server closes.
std::function<void(WireHost&, HvClient&)> sending(const QByteArray& content, bool encode = true)
{
    // Both values are captured by copy, since the function runs long after the row that built it
    // was set up.
    return [content, encode](WireHost&, HvClient& client) {
        ASSERT_EQ(client.writeLine(encode ? HvWire::toBase64Url(content) : content, false), HvClientStatus::Ok);
        expectClosedByServer(client);
    };
}

// Ends the client's sending direction only: the server sees the end of the stream while the
// client's socket stays open for reading.
void halfClose(HvClient& client)
{
    ASSERT_EQ(0, ::shutdown(client.descriptor(), SHUT_WR));
}

const QByteArray kNotAMessage = "Line is not a message: ";
const QByteArray kLongUntagged = "b\t" + QByteArray(300, 'y');

} // namespace

TEST_P(WireBreakNotice, EachEndedConnectionGivesExactlyOneNoticeAndReason)
{
    const ConnectionEnd& end = GetParam();
    WireHostOptions options;
    options.extraKeys = { { "network/max_line_size", QByteArray::number(kLineLimit) } };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);

    // From here on the order matters: the notice is awaited first, then the quiet time passes, and
    // only then are the log entries counted, so that a late duplicate would be included.
    end.end(host, *client);
    const WireNotice notice = host.nextNotice(kAnswerMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, end.code) << notice;
    if (end.checkText) {
        EXPECT_EQ(notice.errorText, end.text) << notice;
    }
    EXPECT_EQ(notice.reason, end.reason) << notice;
    EXPECT_EQ(notice.version, 0);
    EXPECT_TRUE(host.queueStaysEmpty(kQuietMs));
    EXPECT_EQ(host.logCount("DISCONNECTED ("), 1);
    EXPECT_TRUE(host.waitForLog(end.logged, kLogMs)) << end.logged.constData();
    if (!end.absent.isEmpty()) {
        EXPECT_EQ(host.logCount(end.absent), 0) << end.absent.constData();
    }
    // The level is part of the searched text, so a reason logged at the wrong level gives a count
    // of 0 and fails.
    const QByteArray reasonLine = (end.ordinary ? "INFO " : "WARNING ") + end.reason;
    EXPECT_EQ(host.logCount(reasonLine), 1) << reasonLine.constData();
    EXPECT_EQ(hvs_get_connection_state(nullptr), 0);
}

// The encoded rows get through Base64url decoding and fail at a later step: b{} at the format tag,
// the cut-off JSON at the parser, the rest at the message's content. Offsets in a JSON error count
// from after the tag, so the 7 characters of {"qiv": give offset 7. The last row is sent raw,
// because encoding would change its length: 4097 bytes against a limit of 4096.
INSTANTIATE_TEST_SUITE_P(Ends, WireBreakNotice,
    testing::Values(
        ConnectionEnd { "ClientCloses", [](WireHost&, HvClient& c) { c.close(); }, HVS_BRK_DISCONNECTED, true,
            "Disconnected", "state: [connected]->[listening]", "", "Client closed the connection", true },
        ConnectionEnd { "ClientHalfClosesAfterARequest",
            [](WireHost& host, HvClient& c) {
                // The request is written before the stream ends and must still reach the host
                // ahead of the BRK.
                ASSERT_EQ(
                    c.writeLine(
                        HvWire::encodeMessageLine(R"({"qiv":"2.0","type":"REQ","id":1,"ver":1,"name":"last"})"), false),
                    HvClientStatus::Ok);
                halfClose(c);
                // Takes the request's notice, so that the next one the test body reads is the BRK.
                EXPECT_EQ(host.nextNotice(kAnswerMs).type, HVS_MSG_REQ);
            },
            HVS_BRK_DISCONNECTED, true, "Disconnected", "INFO Client ended its stream", "",
            "Client closed the connection", true },
        ConnectionEnd { "ClientClosesInsideALine",
            [](WireHost&, HvClient& c) {
                // Three bytes without a line feed, which are the 3 dropped bytes in the expected
                // reason.
                ASSERT_EQ(c.writeRaw("abc"), HvClientStatus::Ok);
                halfClose(c);
            },
            HVS_BRK_DISCONNECTED, true, "Disconnected", "WARNING Client ended its stream inside a line", "",
            "Client closed the connection inside a line: 3 bytes dropped", false },
        ConnectionEnd { "ClientResets", [](WireHost&, HvClient& c) { c.abort(); }, HVS_BRK_DISCONNECTED, true,
            "Disconnected", "ERROR (socket error ", "", "Client reset the connection", false },
        ConnectionEnd { "HostStops",
            [](WireHost&, HvClient& c) {
                // The connection goes straight to stopped; the row's absent text makes sure that
                // it does not pass through listening on the way.
                hvs_stop();
                expectClosedByServer(c);
            },
            HVS_BRK_STOPPED, true, "", "INFO state: [connected]->[stopped]", "state: [connected]->[listening]",
            "Stopped by the host", true },
        ConnectionEnd { "ClientSendsABadLine", sending("b{}"), HVS_BRK_RECEIVE_FAILED, false, "",
            "ERROR Decoding: error -1", "", kNotAMessage + R"(the format tag "a" is missing: b{})", false },
        // Quoted escaped, and cut to its first 200 bytes.
        ConnectionEnd { "LongUntaggedLine", sending(kLongUntagged), HVS_BRK_RECEIVE_FAILED, false, "",
            "ERROR Decoding: error -1", "",
            kNotAMessage + R"(the format tag "a" is missing: b\t)" + QByteArray(198, 'y'), false },
        ConnectionEnd { "LineNotJson", sending(R"(a{"qiv":)"), HVS_BRK_RECEIVE_FAILED, false, "",
            "ERROR Message format: error", "",
            kNotAMessage + R"(not JSON (unexpected end of text at offset 7): a{"qiv":)", false },
        ConnectionEnd { "MessageWithoutAName", sending(R"(a{"qiv":"2.0","type":"REQ","id":1,"ver":1})"),
            HVS_BRK_RECEIVE_FAILED, false, "", "ERROR Message format: error", "",
            kNotAMessage + R"(no "name": a{"qiv":"2.0","type":"REQ","id":1,"ver":1})", false },
        ConnectionEnd { "RequestOfAnotherVersion", sending(R"(a{"qiv":"2.0","type":"REQ","id":7,"ver":2,"name":"p"})"),
            HVS_BRK_RECEIVE_FAILED, false, "", "rejected (has incorrect version)", "",
            "Request version 2 is not the agreed version 1", false },
        ConnectionEnd { "SignalFromTheClient", sending(R"(a{"qiv":"2.0","type":"SIG","id":3,"ver":1,"name":"s"})"),
            HVS_BRK_RECEIVE_FAILED, false, "", "ERROR Recieving error (-1)", "",
            "A client does not send messages of type SIG", false },
        ConnectionEnd { "LineOverTheLimit", sending(QByteArray(kLineLimit + 1, 'Q'), false), HVS_BRK_RECEIVE_FAILED,
            false, "", "exceeds the limit", "", "Line exceeds the limit of 4096 bytes (network/max_line_size)",
            false }),
    [](const testing::TestParamInfo<ConnectionEnd>& testInfo) { return testInfo.param.name; });
