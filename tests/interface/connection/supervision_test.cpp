/*
 * Measures when the server gives up on a client: 5 seconds after the accept for an unfinished
 * handshake, 12 seconds without a complete message on a link. Each test notes a start time, lets
 * the client stop at some point and compares the time of the close with a window around the limit.
 * A drop in the handshake shows in the log and a counter but gives no notice, while a silent link
 * ends with a BRK. The last test holds a link open past the silence limit by answering
 * keep-alives. The tests run in real time, so the waits cannot be shortened without changing the
 * server's limits.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hvwire.h"
#include "tlsclient.h"
#include "tlsmaterials.h"
#include "tlsserved.h"
#include "wirefixture.h"

// The limits are noticed at the one-second supervision tick after they have passed; the upper
// bounds leave room for a loaded machine.
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandshakeLimitMs = 5000;
constexpr int kKeepAliveMs = 5000;
constexpr int kSilenceLimitMs = 12000;
// Tolerance after a limit, for the supervision tick and a slow machine: a 5000 ms limit may take
// effect up to 8000 ms.
constexpr int kLateMs = 3000;
// Tolerance before a limit, since the test's clock and the server's do not start at the same
// instant.
constexpr int kEarlyMs = 100;
constexpr int kLogMs = 3000;
// Has to exceed kLateMs: a limit restarted after this pause would end at 3800 + 5000 = 8800 ms,
// beyond the 8000 ms allowed.
constexpr int kPauseMs = kLateMs + 800;

int msSince(Clock::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Reads until the server closes the connection; the time of each line and of the close.
struct Received
{
    std::vector<QByteArray> lines;
    std::vector<int> lineAtMs;
    // Stays -1 when no close was seen, which then fails the lower bound of the time checks.
    int closedAtMs = -1;
};

// The timeout counts from start and not from the call, so time spent before the call is used up
// already.
Received readUntilClosed(HvClient& client, Clock::time_point start, int timeoutMs)
{
    Received received;
    while (msSince(start) < timeoutMs) {
        QByteArray line;
        const HvClientStatus status = client.readLine(&line, timeoutMs - msSince(start));
        // Any status but Ok ends the reading, but only Closed sets the time; a timeout leaves it
        // at -1.
        if (status != HvClientStatus::Ok) {
            if (status == HvClientStatus::Closed)
                received.closedAtMs = msSince(start);
            break;
        }
        received.lines.push_back(line);
        received.lineAtMs.push_back(msSince(start));
    }
    return received;
}

// Expects a silent close between 4900 and 8000 ms after accepted. The caller must take that time
// before it opens the client, or the measured span would be too short.
void expectDroppedInHandshake(WireHost& host, HvClient& client, Clock::time_point accepted)
{
    const Received received = readUntilClosed(client, accepted, kHandshakeLimitMs + 2 * kLateMs);
    EXPECT_TRUE(received.lines.empty());
    EXPECT_GE(received.closedAtMs, kHandshakeLimitMs - kEarlyMs);
    EXPECT_LE(received.closedAtMs, kHandshakeLimitMs + kLateMs);
    EXPECT_TRUE(host.waitForLog("INFO (disconnecting)", kLogMs));
    // The wait is longer than one supervision tick, so a warning repeated at the next tick would
    // show in the count below.
    EXPECT_TRUE(host.queueStaysEmpty(1200));
    EXPECT_EQ(host.logCount("WARNING Handshake not finished within 5000 ms"), 1);
    // Running into the time limit is logged as its own case and not as a failed exchange.
    EXPECT_EQ(host.logCount("Connecting error"), 0);
}

} // namespace

TEST(WireSupervision, ClientSilentAfterConnectingIsDroppedAfterFiveSeconds)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    expectDroppedInHandshake(host, *client, start);
    EXPECT_EQ(host.logCount("state: [connecting(1)]->[listening]"), 1);
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_HANDSHAKES_FAILED), 1);
}

TEST(WireSupervision, IncompleteFirstLineIsDroppedAfterFiveSeconds)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    // Without a line feed the first exchange is not complete, so the state at the drop is still
    // connecting(1). Bytes that arrive do not extend the limit.
    ASSERT_EQ(client->writeRaw("qiv_"), HvClientStatus::Ok);
    expectDroppedInHandshake(host, *client, start);
    EXPECT_EQ(host.logCount("state: [connecting(1)]->[listening]"), 1);
}

TEST(WireSupervision, ClientStoppingMidHandshakeIsDroppedFiveSecondsAfterAccept)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_TRUE(client);
    // A limit counted from a later exchange would end the connection after the latest drop
    // time allowed below.
    ASSERT_EQ(client->exchange1(kLogMs), HvClientStatus::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    ASSERT_EQ(client->exchange2(kLogMs), HvClientStatus::Ok);
    expectDroppedInHandshake(host, *client, start);
    EXPECT_EQ(host.logCount("state: [connecting(5)]->[listening]"), 1);
}

TEST(WireSupervision, SilentClientGetsKeepAlivesAndIsDroppedAfterTwelveSeconds)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    // Taken once the handshake is done; the silence is measured from here, as the client sends
    // nothing more.
    const Clock::time_point connected = Clock::now();

    const Received received = readUntilClosed(*client, connected, kSilenceLimitMs + 2 * kLateMs);
    // Keep-alives are due at about 5 and 10 seconds, so two fit in before the limit of 12.
    ASSERT_GE(received.lines.size(), 2u);
    for (const QByteArray& line : received.lines) {
        HvMsg alive;
        // mid(1) skips the format tag, which is not part of the JSON.
        alive.fromJson(HvWire::fromBase64Url(line).mid(1));
        EXPECT_EQ(alive.type(), ALI) << line.constData();
        // The Base64url lines are sent without padding.
        EXPECT_FALSE(line.contains('=')) << line.constData();
    }
    EXPECT_GE(received.lineAtMs[0], kKeepAliveMs - kEarlyMs);
    EXPECT_LE(received.lineAtMs[0], kKeepAliveMs + kLateMs);
    // The gap is checked between the two arrivals, so a late first keep-alive does not matter. It
    // has no upper bound of its own.
    EXPECT_GE(received.lineAtMs[1] - received.lineAtMs[0], kKeepAliveMs - kEarlyMs);
    EXPECT_GE(received.closedAtMs, kSilenceLimitMs - kEarlyMs);
    EXPECT_LE(received.closedAtMs, kSilenceLimitMs + kLateMs);

    const WireNotice notice = host.nextNotice(kLogMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, HVS_BRK_SILENCE);
    EXPECT_EQ(notice.errorText, QByteArray("Connection lost (1)"));
    EXPECT_EQ(notice.reason, QByteArray("No complete message from the client for 12000 ms"));
    EXPECT_EQ(host.logCount("WARNING No complete message from the client for 12000 ms"), 1);
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LINKS_SILENCE), 1);
    EXPECT_TRUE(host.queueStaysEmpty(1500));
    EXPECT_EQ(hvs_get_connection_state(nullptr), 0);
}

// The TLS handshake counts inside the handshake limit: a client that stops after its hello is
// dropped five seconds after the accept, with the limit's line, and the next one is served.
TEST(WireSupervision, TlsClientStoppingAfterItsHelloIsDroppedFiveSecondsAfterAccept)
{
    tlstest::TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    WireHostOptions options;
    options.extraKeys = tlstest::serverKeys(materials);
    WireHost host(options);
    ASSERT_TRUE(host.running());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<tlstest::TlsClient> client = tlstest::TlsClient::open(host.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendHelloOnly(materials.pem("ca")));
    ASSERT_TRUE(client->waitClosed(kHandshakeLimitMs + 2 * kLateMs));
    EXPECT_GE(msSince(start), kHandshakeLimitMs - kEarlyMs);
    EXPECT_LE(msSince(start), kHandshakeLimitMs + kLateMs);
    EXPECT_TRUE(host.waitForLog("WARNING Handshake not finished within 5000 ms", kLogMs));
    // The time limit ends the connection here, so it must not be reported as a TLS failure too.
    EXPECT_EQ(host.logCount("TLS handshake"), 0);
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_HANDSHAKES_FAILED), 1);
    EXPECT_TRUE(tlstest::servesTlsClient(host, materials));
}

// Over TLS, an idle link lives on keep-alives: the server's come every five seconds, and the
// client's answers keep it from the silence limit.
TEST(WireSupervision, TlsLinkIdleForFourteenSecondsLivesOnKeepAlives)
{
    // Two seconds past the silence limit, enough for the supervision tick to have dropped a link
    // that does not answer.
    constexpr int kIdleMs = 14000;
    tlstest::TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    WireHostOptions options;
    options.extraKeys = tlstest::serverKeys(materials);
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<tlstest::TlsClient> client = tlstest::connectTls(host, materials);
    ASSERT_TRUE(client);
    const Clock::time_point connected = Clock::now();
    HvMsg alive;
    alive.makeAlive();
    // The same line answers each keep-alive; it carries its own line feed because write gets the
    // bytes as they are.
    const QByteArray answer = HvWire::toBase64Url(HvWire::prependFormatTag(alive.toJson())) + '\n';
    std::vector<int> aliveAtMs;
    while (msSince(connected) < kIdleMs) {
        HvMsg msg;
        // Running out of idle time ends the loop normally. A link lost early also ends it, and the
        // connection state below tells the two apart.
        if (!client->readMessage(&msg, kIdleMs - msSince(connected)))
            break;
        EXPECT_EQ(msg.type(), ALI);
        aliveAtMs.push_back(msSince(connected));
        ASSERT_TRUE(client->write(answer));
    }
    ASSERT_GE(aliveAtMs.size(), 2u);
    EXPECT_LE(aliveAtMs[0], kKeepAliveMs + kLateMs);
    EXPECT_GE(aliveAtMs[1] - aliveAtMs[0], kKeepAliveMs - kEarlyMs);
    EXPECT_EQ(hvs_get_connection_state(nullptr), 1);
    // Keep-alives in either direction are not passed on to the host, and no BRK may have come.
    EXPECT_TRUE(host.queueStaysEmpty(200));
}
