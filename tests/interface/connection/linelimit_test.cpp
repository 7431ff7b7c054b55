/*
 * Starts a server whose network/max_line_size is 1024 bytes and sends it lines at and beyond that
 * limit, first during the handshake and then on an established link. An overlong line has to close
 * the connection in either phase: in the handshake it leaves failure entries in the log and no
 * notice for the host, on a link it gives one BRK. Padding brings the request lines to an exact
 * size, so that a single byte decides between acceptance and refusal.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "halvo_server.h"
#include "handshakelines.h"
#include "hvclientmsg.h"
#include "wirefixture.h"

namespace {

constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;
constexpr int kLimit = 1024;
// The 1024 in this text is kLimit written out, so the two must change together.
const QByteArray kLimitError = "ERROR Incoming line exceeds the limit of 1024 bytes";

WireHostOptions hostWithLimit(const QByteArray& limit)
{
    WireHostOptions options;
    options.extraKeys = { { "network/max_line_size", limit } };
    return options;
}

// A request line of exactly `size` bytes before its line feed; leading spaces are trimmed away
// by the server, but they count towards the limit.
QByteArray requestLineOfSize(int32_t id, int size)
{
    HvMsg request = HvClientMsg::makeRequest(1, "limit");
    request.setId(id);
    const QByteArray line = HandshakeLines::encoded(HandshakeLines::payloadOf(request));
    // size must be at least the length of the encoded line; with less, no spaces are added and the
    // result is longer than asked for.
    return QByteArray(size - line.size(), ' ') + line;
}

// A read that times out does not give Closed, so a connection left open fails here as well.
void expectClosedByServer(HvClient& client)
{
    QByteArray line;
    EXPECT_EQ(client.readLine(&line, kAnswerMs), HvClientStatus::Closed) << line.constData();
}

} // namespace

TEST(WireLineLimit, OverlongHandshakeLineFailsTheHandshake)
{
    WireHost host(hostWithLimit(QByteArray::number(kLimit)));
    ASSERT_TRUE(host.running());
    for (const int exchange : { 1, 2, 3 }) {
        SCOPED_TRACE(exchange);
        const QByteArray failure = "ERROR Connecting error (recieving, -1)";
        // One host serves all three rounds and its log keeps the earlier entries, so each round
        // waits for one more than it found.
        const int failuresBefore = host.logCount(failure);
        const int limitErrorsBefore = host.logCount(kLimitError);
        std::unique_ptr<HvClient> client = host.openClient();
        ASSERT_TRUE(client);
        if (exchange > 1) {
            ASSERT_EQ(client->exchange1(kAnswerMs), HvClientStatus::Ok);
        }
        if (exchange > 2) {
            ASSERT_EQ(client->exchange2(kAnswerMs), HvClientStatus::Ok);
        }
        // 4 + 2048 bytes without a line feed: the server has to give up on a line that is still
        // incomplete.
        ASSERT_EQ(client->writeRaw("qiv_" + QByteArray(2 * kLimit, 'Y')), HvClientStatus::Ok);
        expectClosedByServer(*client);
        EXPECT_TRUE(host.waitForLog(failure, kLogMs, failuresBefore + 1));
        EXPECT_TRUE(host.waitForLog(kLimitError, kLogMs, limitErrorsBefore + 1));
    }
    EXPECT_TRUE(host.queueStaysEmpty(300));
}

TEST(WireLineLimit, LineOfTheLimitIsAcceptedOneByteMoreEndsTheConnection)
{
    WireHost host(hostWithLimit(QByteArray::number(kLimit)));
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);

    // The line feed comes apart, so that the server holds the whole line without it.
    ASSERT_EQ(client->writeRaw(requestLineOfSize(1, kLimit)), HvClientStatus::Ok);
    // Without the pause the line feed could reach the server together with the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(client->writeRaw("\n"), HvClientStatus::Ok);
    WireNotice request;
    ASSERT_TRUE(host.nextMessage(&request, kAnswerMs));
    EXPECT_EQ(request.type, HVS_MSG_REQ) << request;
    EXPECT_EQ(request.command, QByteArray("limit"));
    HvMsg ack;
    ASSERT_EQ(client->readMsg(&ack, kAnswerMs), HvClientStatus::Ok);
    EXPECT_EQ(ack.type(), ACK);
    EXPECT_EQ(host.logCount("Incoming line exceeds"), 0);

    // 1025 bytes, again without a line feed, so the refusal cannot depend on the line being
    // finished.
    ASSERT_EQ(client->writeRaw(requestLineOfSize(3, kLimit + 1)), HvClientStatus::Ok);
    expectClosedByServer(*client);
    const WireNotice notice = host.nextNotice(kAnswerMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, HVS_BRK_RECEIVE_FAILED) << notice;
    EXPECT_TRUE(host.queueStaysEmpty(1500));
    EXPECT_TRUE(host.waitForLog(kLimitError, kLogMs));
    EXPECT_EQ(host.logCount("Incoming line exceeds"), 1);
}

TEST(WireLineLimit, OverlongLineArrivingWholeEndsTheConnection)
{
    WireHost host(hostWithLimit(QByteArray::number(kLimit)));
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);

    // Line feed and all in one write: the limit must not depend on how TCP splits the line.
    ASSERT_EQ(client->writeRaw(requestLineOfSize(1, 4 * kLimit) + "\n"), HvClientStatus::Ok);
    expectClosedByServer(*client);
    const WireNotice notice = host.nextNotice(kAnswerMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, HVS_BRK_RECEIVE_FAILED) << notice;
    EXPECT_TRUE(host.queueStaysEmpty(500));
    EXPECT_TRUE(host.waitForLog(kLimitError, kLogMs));
}
