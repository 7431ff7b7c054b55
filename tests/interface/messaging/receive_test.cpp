// What the server does with each line a connected client sends: requests are acknowledged
// and queued, acknowledgements recorded, keep-alives and service messages ignored, anything
// else ends the connection.
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvwire.h"
#include "msgwire.h"
#include "wirefixture.h"

namespace {

using msgwire::kQuietMs;
using msgwire::kTimeoutMs;

// The server in these tests also offers 1 and 3, so a request of version 3 is refused because it
// differs from the version agreed, not because the server lacks it.
constexpr int32_t kAgreed = 2;

class ReceiveTest : public ::testing::Test
{
protected:
    // The client offers a single version, which settles the handshake on kAgreed. A failed ASSERT
    // here makes googletest skip the test body.
    void SetUp() override
    {
        WireHostOptions options;
        options.versions = { 1, 2, 3 };
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
        client = host->connectClient({ kAgreed });
        ASSERT_NE(nullptr, client);
    }

    // Each call takes one message off the host's queue, so calls must follow the order of sending.
    // A fatal failure leaves only this helper; the calling test goes on.
    void expectRequest(int32_t id)
    {
        WireNotice notice;
        ASSERT_TRUE(host->nextMessage(&notice, kTimeoutMs)) << "request " << id << " not queued";
        EXPECT_EQ(HVS_MSG_REQ, notice.type);
        EXPECT_EQ(id, notice.id);
    }

    // The connection ended on the server's side with exactly one notice, code -3.
    void expectReceiveFailure()
    {
        EXPECT_TRUE(host->waitForLog("ERROR Recieving error (-1)", kTimeoutMs));
        const WireNotice notice = host->nextNotice(kTimeoutMs);
        EXPECT_EQ(HVS_MSG_BRK, notice.type);
        EXPECT_EQ(HVS_BRK_RECEIVE_FAILED, notice.errorCode);
        EXPECT_TRUE(host->queueStaysEmpty(kQuietMs)) << "one ended connection gives one notice";
        EXPECT_EQ(0, hvs_get_connection_state(nullptr));
        // Closed must be the first thing read apart from keep-alives, so this also shows that no
        // ACK was written for the refused line. A test has to read its earlier ACKs before it
        // calls this.
        HvMsg msg;
        EXPECT_EQ(HvClientStatus::Closed, msgwire::readSkippingAlive(*client, &msg));
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
};

TEST_F(ReceiveTest, OneSegmentWithTwoRequestsAndAKeepAliveGivesTwoAcksAndTwoQueuedRequests)
{
    const HvMsg first = msgwire::request(5, kAgreed, "ping");
    const HvMsg second = msgwire::request(7, kAgreed, "ping");
    HvMsg alive;
    alive.makeAlive();
    // A single write puts the keep-alive between the requests, so the server has to split the
    // lines itself and go on past the one it ignores.
    ASSERT_EQ(
        HvClientStatus::Ok, client->writeRaw(msgwire::line(first) + msgwire::line(alive) + msgwire::line(second)));

    HvMsg ack;
    QByteArray json;
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &ack, &json));
    EXPECT_EQ(msgwire::ackJson(first), json);
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &ack, &json));
    EXPECT_EQ(msgwire::ackJson(second), json);

    expectRequest(5);
    expectRequest(7);
    EXPECT_TRUE(host->queueStaysEmpty(kQuietMs)) << "the keep-alive is not queued";
    // The log is waited for before it is counted: the exact count of 2 would show a third entry
    // had the keep-alive been queued as well.
    EXPECT_TRUE(host->waitForLog("INFO Incoming message enqueued", kTimeoutMs, 2));
    EXPECT_EQ(2, host->logCount("Incoming message enqueued"));
    EXPECT_TRUE(host->waitForLog("INFO Incoming message is not full - waiting", kTimeoutMs));
}

TEST_F(ReceiveTest, RequestWithAnotherVersionIsNotAcknowledgedAndEndsTheConnection)
{
    // The round trip leaves its "sync" request in the host's queue but has its ACK read, so the
    // later read can expect the end of the connection at once.
    ASSERT_TRUE(msgwire::roundTrip(*client, kAgreed));
    ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(msgwire::line(msgwire::request(7, 3, "name"))));

    EXPECT_EQ(QByteArray("ERROR Incoming message (713name) rejected (has incorrect version)"),
        host->waitForLogLine("rejected (has incorrect version)", kTimeoutMs));
    WireNotice notice;
    ASSERT_TRUE(host->nextMessage(&notice, kTimeoutMs));
    EXPECT_EQ(HVS_MSG_REQ, notice.type) << "a request accepted before the failing line stays queued";
    EXPECT_EQ(QByteArray("sync"), notice.command);
    expectReceiveFailure();
}

TEST_F(ReceiveTest, ServiceMessagesAndKeepAlivesAreIgnored)
{
    HvMsg srq = HvClientMsg::makeServiceRequest(9, 0, "version");
    srq.setEmptyArray("version");
    srq.addArrayItemI32("version", kAgreed);
    HvMsg srs;
    srs.makeServiceResponse(srq, 0, QByteArray());
    HvMsg alive;
    alive.makeAlive();
    ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(msgwire::line(srq) + msgwire::line(srs) + msgwire::line(alive)));

    // Lines are handled in order, so an answer to any of the three would arrive before the ACK
    // that roundTrip waits for.
    ASSERT_TRUE(msgwire::roundTrip(*client, kAgreed)) << "the first answer must be the ACK of the next request";
    WireNotice notice;
    ASSERT_TRUE(host->nextMessage(&notice, kTimeoutMs));
    EXPECT_EQ(QByteArray("sync"), notice.command);
    EXPECT_TRUE(host->queueStaysEmpty(kQuietMs));
    EXPECT_EQ(1, hvs_get_connection_state(nullptr));
}

// An empty line is consumed and the line behind it is read at once, although no more data
// will come to wake the server up.
class EmptyLineTest : public ReceiveTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(EmptyLineTest, RequestBehindAnEmptyLineIsHandledWithoutFurtherData)
{
    const HvMsg first = msgwire::request(1, kAgreed, "a");
    const HvMsg second = msgwire::request(3, kAgreed, "b");
    // The added newline makes the parameter a line of its own: "" sends a bare newline, "\t \r" a
    // line of white space ending in CR LF.
    ASSERT_EQ(HvClientStatus::Ok,
        client->writeRaw(msgwire::line(first) + QByteArray(GetParam()) + "\n" + msgwire::line(second)));

    // Were the server to wait for new data after the empty line, the ACK of 3 would not come, as
    // the client sends nothing more.
    EXPECT_TRUE(msgwire::readAck(*client, 1));
    EXPECT_TRUE(msgwire::readAck(*client, 3));
    expectRequest(1);
    expectRequest(3);
    EXPECT_EQ(1, hvs_get_connection_state(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Separators, EmptyLineTest, ::testing::Values("", "   ", "\t \r"));

struct RefusedLine
{
    const char* name;
    QByteArray line;
    // Whether the line is a message, refused by its type rather than by its form.
    bool isMessage;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedLine; otherwise a failure prints the struct's raw bytes.
void PrintTo(const RefusedLine& refused, std::ostream* out)
{
    *out << refused.name;
}

HvMsg clientResponse()
{
    HvMsg res;
    res.makeResponse(msgwire::request(3, kAgreed, "ping"), 0, QByteArray());
    res.setId(5);
    return res;
}

HvMsg clientMessage(void (HvMsg::*build)(int32_t, const QByteArray&), int32_t a, const QByteArray& b)
{
    HvMsg msg;
    (msg.*build)(a, b);
    return msg;
}

HvMsg clientLink()
{
    HvMsg msg;
    msg.makeLink(kAgreed);
    return msg;
}

QByteArray encoded(const QByteArray& payload)
{
    return HvWire::toBase64Url(payload) + '\n';
}

class RefusedLineTest : public ReceiveTest, public ::testing::WithParamInterface<RefusedLine>
{
};

TEST_P(RefusedLineTest, EndsTheConnectionWithOneReceiveFailureNotice)
{
    ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(GetParam().line));
    expectReceiveFailure();
    if (GetParam().isMessage) {
        // The version check logs "Incoming message (713name) rejected", so no such entry may
        // appear here. The count means something only now, after the receiving error has been
        // logged.
        EXPECT_EQ(0, host->logCount("Incoming message (")) << "the type check logs nothing of its own";
    }
}

// BadTag wraps an ALI, which would be ignored under the tag a, so the tag alone causes the
// refusal. SIG and RES carry the agreed version, so only their type counts against them. The names
// become parts of test names and must be unique.
INSTANTIATE_TEST_SUITE_P(Lines, RefusedLineTest,
    ::testing::Values(RefusedLine { "RES", msgwire::line(clientResponse()), true },
        RefusedLine { "SIG", msgwire::line(clientMessage(&HvMsg::makeSignal, kAgreed, "s")), true },
        RefusedLine { "BRK", msgwire::line(clientMessage(&HvMsg::makeBreak, 1, "x")), true },
        RefusedLine { "LNK", msgwire::line(clientLink()), true },
        RefusedLine { "INF", encoded(R"(a{"qiv":"2.0","type":"INF","ver":2,"name":"i"})"), true },
        RefusedLine { "BadTag", encoded(R"(b{"qiv":"2.0","type":"ALI"})"), false },
        RefusedLine { "BadJson", encoded(R"(a{"qiv":"2.0","type":)"), false }),
    [](const ::testing::TestParamInfo<RefusedLine>& testInfo) { return std::string(testInfo.param.name); });

} // namespace
