// Malformed and hostile input at every step of the protocol, each row on a connection of its
// own and each followed by a well-behaved client that the server must still serve. One server
// takes all the rows of a phase in sequence: surviving them one after the other is the point.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "halvo_server.h"
#include "hostilerows.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvdeadline.h"
#include "hvtestlog.h"
#include "hvwire.h"
#include "wellbehaved.h"
#include "wirefixture.h"

namespace faults {

namespace {

constexpr auto kChunkPause = std::chrono::milliseconds(150);
constexpr int kExchangeMs = 3000;
// How long a client waits to be sure that the server answers nothing.
constexpr int kSilenceMs = 300;

// The message that a trimmed line carries; the empty one when it carries none.
HvMsg msgOf(const QByteArray& line)
{
    QByteArray payload;
    QByteArray json;
    HvMsg msg;
    if (HvWire::decodeMessageLine(line, &payload, &json) == HvWire::Payload::Tagged)
        msg.fromJson(json);
    return msg;
}

bool isAck(const QByteArray& line)
{
    return msgOf(line).type() == ACK;
}

::testing::AssertionResult ok(HvClientStatus status, const HvClient& client, const char* step)
{
    if (status == HvClientStatus::Ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step << ": " << hvClientStatusName(status) << " "
                                         << client.errorText().constData();
}

::testing::AssertionResult takeRequests(int count)
{
    for (int i = 0; i < count; ++i) {
        WireNotice msg;
        if (!takeNext(&msg) || msg.type != HVS_MSG_REQ)
            return ::testing::AssertionFailure() << "request " << i + 1 << " of " << count << " did not reach the host";
    }
    return ::testing::AssertionSuccess();
}

class HostileWireTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WireHostOptions options;
        options.extraKeys = { { "network/max_line_size", QByteArray::number(kHostileLineLimit) } };
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
    }

    void runRows(Phase phase, const std::vector<HostileRow>& rows)
    {
        int refused = 0;
        for (const HostileRow& row : rows) {
            SCOPED_TRACE(row.name);
            runRow(phase, row);
            ASSERT_TRUE(serveWellBehavedClient(host->port())) << "after row " << row.name;
            refused += row.outcome == Outcome::Refused ? 1 : 0;
        }
        const QByteArray refusal =
            phase == Phase::Connected ? "ERROR Recieving error (" : "ERROR Connecting error (recieving, ";
        EXPECT_TRUE(host->waitForLog(refusal, kAnswerMs, refused));
        EXPECT_EQ(refused, host->logCount(refusal)) << "each refused row is one refusal in the log";
    }

private:
    void runRow(Phase phase, const HostileRow& row)
    {
        HvClient client;
        ASSERT_TRUE(ok(client.connectTo("127.0.0.1", host->port(), QByteArray(), kAnswerMs), client, "connecting"));
        ASSERT_TRUE(advanceTo(phase, client));
        for (int i = 0; i < row.chunks.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(kChunkPause);
            // Once the server has refused, later chunks may meet a closed connection.
            const HvClientStatus written = client.writeRaw(row.chunks[i]);
            if (row.outcome != Outcome::Refused) {
                ASSERT_TRUE(ok(written, client, "writing the row"));
            }
        }
        bool linked = phase == Phase::Connected;
        switch (row.outcome) {
        case Outcome::Refused:
            expectRefused(phase, row, client);
            return;
        case Outcome::Waits:
        case Outcome::Accepted:
            expectGoingOn(phase, row, client);
            linked = true;
            break;
        case Outcome::Incomplete:
            expectNothingAnswered(client);
            break;
        }
        client.close();
        if (linked) {
            EXPECT_TRUE(takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED));
        }
    }

    static ::testing::AssertionResult advanceTo(Phase phase, HvClient& client)
    {
        if (phase == Phase::FirstLine)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult step = ok(client.exchange1(kExchangeMs), client, "exchange 1");
        if (step && phase != Phase::SecondLine)
            step = ok(client.exchange2(kExchangeMs), client, "exchange 2");
        if (step && phase == Phase::Connected)
            step = ok(client.exchange3({ 1 }, nullptr, kExchangeMs), client, "exchange 3");
        if (step && phase == Phase::Connected)
            step = takeNotice(HVS_MSG_LNK);
        return step;
    }

    // The server closes the connection; in the connected phase the host learns of it once.
    static void expectRefused(Phase phase, const HostileRow& row, HvClient& client)
    {
        int acks = 0;
        HvClientStatus status = HvClientStatus::Ok;
        const HvDeadline deadline(kAnswerMs);
        while (status == HvClientStatus::Ok) {
            QByteArray line;
            status = client.readLine(&line, deadline.remainingMs());
            if (status == HvClientStatus::Ok && phase == Phase::Connected && isAck(line))
                ++acks;
        }
        EXPECT_EQ(HvClientStatus::Closed, status) << "the server did not close the connection";
        if (phase != Phase::Connected)
            return;
        EXPECT_EQ(row.queued, acks);
        EXPECT_TRUE(takeRequests(row.queued));
        EXPECT_TRUE(takeNotice(HVS_MSG_BRK, HVS_BRK_RECEIVE_FAILED));
    }

    // The connection goes on: the handshake completes, and a request still gets through.
    static void expectGoingOn(Phase phase, const HostileRow& row, HvClient& client)
    {
        if (phase != Phase::Connected) {
            ASSERT_TRUE(finishHandshake(phase, row.outcome == Outcome::Accepted, client));
            ASSERT_TRUE(takeNotice(HVS_MSG_LNK));
        }
        int32_t id = 0;
        ASSERT_TRUE(ok(client.sendRequest(HvClientMsg::makeRequest(1, "probe"), &id), client, "sending the probe"));
        int otherAcks = 0;
        EXPECT_TRUE(readAckOf(client, id, &otherAcks));
        EXPECT_EQ(row.queued, otherAcks);
        EXPECT_TRUE(takeRequests(row.queued));
        EXPECT_TRUE(takeRequest("probe"));
    }

    // The rest of the handshake after a row in `phase`; an accepted row has made its exchange.
    static ::testing::AssertionResult finishHandshake(Phase phase, bool rowMadeTheExchange, HvClient& client)
    {
        const int rowExchange = phase == Phase::FirstLine ? 1 : phase == Phase::SecondLine ? 2 : 3;
        ::testing::AssertionResult step = ::testing::AssertionSuccess();
        if (rowMadeTheExchange)
            step = expectAnswer(rowExchange, client);
        const int next = rowMadeTheExchange ? rowExchange + 1 : rowExchange;
        if (step && next <= 1)
            step = ok(client.exchange1(kExchangeMs), client, "exchange 1");
        if (step && next <= 2)
            step = ok(client.exchange2(kExchangeMs), client, "exchange 2");
        if (step && next <= 3)
            step = ok(client.exchange3({ 1 }, nullptr, kExchangeMs), client, "exchange 3");
        return step;
    }

    // Reads the server's answer to the exchange that the row made.
    static ::testing::AssertionResult expectAnswer(int exchange, HvClient& client)
    {
        QByteArray answer;
        ::testing::AssertionResult step = ok(client.readLine(&answer, kExchangeMs), client, "reading the answer");
        if (!step)
            return step;
        const HvMsg srs = msgOf(answer);
        int32_t err = 0;
        const bool expected = exchange == 1 ? answer == "qiv_YQ"
            : exchange == 2                 ? answer == HvWire::toBase64Url("aqiv_2.0")
                                            : srs.type() == SRS && srs.getParamI32("version", &err) == 1 && err == 0;
        if (expected)
            return step;
        return ::testing::AssertionFailure() << "unexpected answer " << answer.left(200).constData();
    }

    static void expectNothingAnswered(HvClient& client)
    {
        QByteArray line;
        EXPECT_EQ(HvClientStatus::Timeout, client.readLine(&line, kSilenceMs)) << line.left(200).constData();
        EXPECT_EQ(0, hvs_msgin_count());
    }

    std::unique_ptr<WireHost> host;
};

} // namespace

TEST_F(HostileWireTest, FirstHandshakeLine)
{
    runRows(Phase::FirstLine, firstLineRows());
}

TEST_F(HostileWireTest, SecondHandshakeLine)
{
    runRows(Phase::SecondLine, secondLineRows());
}

TEST_F(HostileWireTest, ThirdHandshakeLine)
{
    runRows(Phase::ThirdLine, thirdLineRows());
}

TEST_F(HostileWireTest, Connected)
{
    runRows(Phase::Connected, connectedRows());
}

} // namespace faults

namespace faults {

namespace {

// A time stamp that the library itself never writes, so a line starting with it is forged.
const QByteArray kForgedEntry = "\n1999-01-01 00:00:00+0000 ERROR FORGED";

QByteArray encodedLine(const QByteArray& payload)
{
    return HvWire::toBase64Url(payload) + '\n';
}

} // namespace

TEST(LogForgery, PeerBytesCannotStartALogLine)
{
    std::unique_ptr<WireHost> host = std::make_unique<WireHost>();
    ASSERT_TRUE(host->running());
    const QByteArray request = HvClientMsg::makeRequest(1, "ping").toJson();
    HvMsg wrongVersion = HvClientMsg::makeRequest(7, "ping" + kForgedEntry);
    wrongVersion.setId(1);
    // Each payload with the number of log entries that mention it: its "(i)" entry, the
    // rejection that names the request, and the reason of the end that quotes a refused line.
    const QList<QPair<QByteArray, int>> payloads = {
        // Accepted: whatever follows the JSON value is ignored, but logged with it.
        { "a" + request + kForgedEntry, 1 },
        { "a" + wrongVersion.toJson(), 2 },
        // Refused: not JSON, logged as it came.
        { "a{not json" + kForgedEntry + "\r\x01\x7f", 2 },
    };
    int mentions = 0;
    for (const auto& [payload, entries] : payloads) {
        std::unique_ptr<HvClient> client = connectWithRetry(host->port(), kAnswerMs);
        ASSERT_TRUE(client);
        ASSERT_TRUE(takeNotice(HVS_MSG_LNK));
        ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(encodedLine(payload)));
        mentions += entries;
        ASSERT_TRUE(host->waitForLog("FORGED", kAnswerMs, mentions));
        client->close();
        WireNotice notice;
        while (takeNext(&notice) && notice.type != HVS_MSG_BRK) {
        }
        ASSERT_TRUE(serveWellBehavedClient(host->port()));
    }

    int forgedMentions = 0;
    for (const std::string& line : hvtest::logLinesIn(host->directory())) {
        EXPECT_NE(0u, line.rfind("1999-", 0)) << "a peer started a log line: " << line;
        for (const char control : line)
            EXPECT_FALSE((control >= 0 && control < 0x20) || control == 0x7f) << "control byte in: " << line;
        forgedMentions += line.find("FORGED") != std::string::npos;
    }
    EXPECT_EQ(mentions, forgedMentions) << "each mention is escaped, inside an entry of the library";
    EXPECT_TRUE(host->waitForLog("\\n1999-01-01 00:00:00+0000 ERROR FORGED\\r\\x01\\x7f", kAnswerMs));
}

} // namespace faults
