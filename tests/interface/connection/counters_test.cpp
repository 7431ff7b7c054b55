// The traffic counters read through the C interface: each row drives one kind of traffic over
// loopback and expects every counter's value, so a count in the wrong place, or twice, shows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"
#include "wirefixture.h"

namespace {

// Milliseconds: the first bounds each answer or notice, the second the waits for log lines and for
// the counters to settle.
constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;

using Counts = std::map<int32_t, int64_t>;

// What a row's traffic left; the counters it does not name must read 0.
struct CounterCase
{
    const char* name;
    // Taken when the host is built, so a row cannot change them from its traffic.
    WireHostOptions options;
    // Drives the host and fills in the expected counts at its end. A failed ASSERT inside it
    // returns early and leaves the map empty.
    std::function<void(WireHost&, Counts&)> traffic;
};

// GoogleTest finds this overload by the type's namespace and prints the row's name; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const CounterCase& row, std::ostream* out)
{
    *out << row.name;
}

// The bytes of every line a client writes and reads, each with its line feed.
struct ByteTally
{
    // Seen from the client, so this is what the server counts as received, and the other sum is
    // what it counts as written.
    int64_t written = 0;
    int64_t read = 0;

    // The observer keeps a pointer to this object, so the tally must outlive the client; declare
    // it first. Lines are seen without their line feed, hence the added 1: "qiv_YQ" counts as 7
    // bytes.
    void watch(HvClient& client)
    {
        client.setLineObserver(
            [this](char direction, const QByteArray& line) { (direction == '>' ? written : read) += line.size() + 1; });
    }
};

// A client through the handshake with its lines tallied from the first.
std::unique_ptr<HvClient> tallyingClient(WireHost& host, ByteTally& tally)
{
    std::unique_ptr<HvClient> client = host.openClient();
    if (!client) {
        return nullptr;
    }
    // Must come before exchange 1, since the server's byte counters include the handshake lines.
    // connectClient would be too late, as it returns with the handshake done.
    tally.watch(*client);
    if (client->exchange1(kAnswerMs) != HvClientStatus::Ok || client->exchange2(kAnswerMs) != HvClientStatus::Ok
        || client->exchange3({ 1 }, nullptr, kAnswerMs) != HvClientStatus::Ok) {
        return nullptr;
    }
    // Takes the LNK off the queue, so that the next message the caller reads is its first request.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    const WireNotice link = host.nextNotice(kAnswerMs);
    EXPECT_EQ(link.type, HVS_MSG_LNK) << link;
    return client;
}

void expectClosedByServer(HvClient& client)
{
    QByteArray line;
    EXPECT_EQ(client.readLine(&line, kAnswerMs), HvClientStatus::Closed) << line.constData();
}

// Looks at the next notice only, so the row must have taken everything before the BRK, the LNK
// included.
void expectBreak(WireHost& host, int32_t code)
{
    const WireNotice notice = host.nextNotice(kAnswerMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, code) << notice;
}

// The host answers every request it takes and sends one signal; the client acknowledges all.
void requestsAnswered(WireHost& host, Counts& expected)
{
    ByteTally tally;
    std::unique_ptr<HvClient> client = tallyingClient(host, tally);
    ASSERT_TRUE(client);
    constexpr int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(client->sendRequest(HvClientMsg::makeRequest(1, "echo")), HvClientStatus::Ok);
    }
    for (int i = 0; i < kRequests; ++i) {
        WireNotice request;
        // Taking the request makes it the current message, which the response created next
        // answers; each response must be sent before the next request is taken.
        ASSERT_TRUE(host.nextMessage(&request, kAnswerMs));
        ASSERT_EQ(hvs_msgout_create_new_response(0, ""), 0);
        ASSERT_EQ(hvs_msgout_send(nullptr), 0);
    }
    ASSERT_EQ(hvs_msgout_create_new_signal(1, "tick"), 0);
    ASSERT_EQ(hvs_msgout_send(nullptr), 0);
    // Three ACKs, three responses and the signal.
    for (int i = 0; i < 2 * kRequests + 1; ++i) {
        // All seven lines are read before the stop, so that the tally holds every byte the server
        // wrote.
        HvMsg msg;
        ASSERT_EQ(client->readMsg(&msg, kAnswerMs), HvClientStatus::Ok);
    }
    // The host ends the link here, so it counts as stopped and not as disconnected.
    hvs_stop();
    expectClosedByServer(*client);
    // Messages sent come to 4, three responses and the signal; the ACKs are not among them. The
    // tally is read only after the connection has closed, when no further line can change it.
    expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_REQUESTS_RECEIVED, kRequests },
        { HVS_COUNTER_MESSAGES_SENT, kRequests + 1 }, { HVS_COUNTER_LINKS_STOPPED, 1 },
        { HVS_COUNTER_BYTES_RECEIVED, tally.written }, { HVS_COUNTER_BYTES_WRITTEN, tally.read } };
}

// A client that does not read, and a host that sends until the output bound refuses.
void backlogFull(WireHost& host, Counts& expected)
{
    // This client's lines are never read, so what the host sends fills the socket buffers first
    // and then the server's own output.
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    const QByteArray filler(4096, 'x');
    int sent = 0;
    // Only ends the loop if the bound never refuses. How many sends fit depends on the system's
    // socket buffers, so the number is counted and not fixed.
    constexpr int kMaxSends = 100000;
    while (sent < kMaxSends) {
        ASSERT_EQ(hvs_msgout_create_new_signal(1, "fill"), 0);
        hvs_msgout_set_param_utf8_string("data", filler.constData(), filler.size());
        if (hvs_msgout_send(nullptr) != 0) {
            break;
        }
        ++sent;
    }
    ASSERT_LT(sent, kMaxSends) << "the bound never refused";
    // Read straight after the refused send, before another call can replace the error.
    ASSERT_EQ(hvs_get_last_error(), HVS_ERR_BACKLOG_FULL);
    // A second refusal, so the counter must show 2: one send that ended the loop and this one.
    ASSERT_EQ(hvs_msgout_create_new_signal(1, "again"), 0);
    EXPECT_EQ(hvs_msgout_send(nullptr), -1);
    // The stop counts the link's end now; the reset spares clean-up its wait for a reader.
    hvs_stop();
    client->abort();
    // Refused sends are not counted as sent, so this is exactly the number of calls that returned
    // 0.
    expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_MESSAGES_SENT, sent },
        { HVS_COUNTER_SENDS_BACKLOG_FULL, 2 }, { HVS_COUNTER_LINKS_STOPPED, 1 } };
}

std::vector<CounterCase> counterCases()
{
    WireHostOptions foreign;
    foreign.host = "127.0.0.2";
    return {
        { "RequestsAnsweredAndTheirBytes", {}, requestsAnswered },
        { "ForeignAddressRefused", foreign,
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> stranger = host.openClient("127.0.0.1");
                ASSERT_TRUE(stranger);
                EXPECT_EQ(stranger->exchange1(kAnswerMs), HvClientStatus::Refused);
                ASSERT_TRUE(host.waitForLog("Socket peer address incorrect: ", kLogMs));
                // A refused address is not an admitted connection, so that counter must stay at 0.
                expected = { { HVS_COUNTER_REFUSED_ADDRESS, 1 } };
            } },
        { "SecondClientRefused", {},
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> first = host.connectClient();
                ASSERT_TRUE(first);
                std::unique_ptr<HvClient> second = host.openClient();
                ASSERT_TRUE(second);
                expectClosedByServer(*second);
                // Waits for the removal before the first client closes; otherwise the second could
                // be taken for its successor.
                ASSERT_TRUE(host.waitForLog("Removed 1 connections", kLogMs));
                first->close();
                expectBreak(host, HVS_BRK_DISCONNECTED);
                expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_REFUSED_SECOND_CLIENT, 1 },
                    { HVS_COUNTER_LINKS_DISCONNECTED, 1 } };
            } },
        { "HandshakeLineRefused", {},
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> client = host.openClient();
                ASSERT_TRUE(client);
                ASSERT_EQ(client->writeRaw("not-a-handshake\n"), HvClientStatus::Ok);
                expectClosedByServer(*client);
                ASSERT_TRUE(host.waitForLog("Connecting error", kLogMs));
                // The connection was admitted before its line was judged, so both counters move.
                // No link came up, so no link counter does.
                expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_HANDSHAKES_FAILED, 1 } };
            } },
        { "ClientClosesMidHandshake", {},
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> client = host.openClient();
                ASSERT_TRUE(client);
                ASSERT_EQ(client->exchange1(kAnswerMs), HvClientStatus::Ok);
                client->close();
                // Nothing is waited for here; the test body polls the counters until the server
                // has noticed the close.
                expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_HANDSHAKES_FAILED, 1 } };
            } },
        { "ClientCloses", {},
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> client = host.connectClient();
                ASSERT_TRUE(client);
                client->close();
                expectBreak(host, HVS_BRK_DISCONNECTED);
                expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_LINKS_DISCONNECTED, 1 } };
            } },
        { "BadLineRefused", {},
            [](WireHost& host, Counts& expected) {
                std::unique_ptr<HvClient> client = host.connectClient();
                ASSERT_TRUE(client);
                // The payload starts with "b" where the format tag "a" belongs. It is already
                // encoded, so writeLine is told to send it as it is.
                ASSERT_EQ(client->writeLine(HvWire::toBase64Url("b{}"), false), HvClientStatus::Ok);
                expectBreak(host, HVS_BRK_RECEIVE_FAILED);
                // One bad line moves two counters: the refused line itself and the link that ended
                // because of it.
                expected = { { HVS_COUNTER_CONNECTIONS_ADMITTED, 1 }, { HVS_COUNTER_LINES_REFUSED, 1 },
                    { HVS_COUNTER_LINKS_RECEIVE_FAILED, 1 } };
            } },
        { "OutputBoundRefusesSends", { "127.0.0.1", { 1 }, { { "network/max_unsent_bytes", "65536" } } }, backlogFull },
    };
}

class WireCounters : public testing::TestWithParam<CounterCase>
{
};

} // namespace

TEST_P(WireCounters, TrafficMovesItsCountersAndNoOther)
{
    const CounterCase& row = GetParam();
    WireHost host(row.options);
    ASSERT_TRUE(host.running());
    Counts expected;
    row.traffic(host, expected);
    // Byte counts are checked where the row tallies them; the test's log stays far below the
    // queue's bound, so no entry is dropped.
    Counts read;
    const auto readAll = [&] {
        // The lambda is called again and again while waiting, so values of an earlier pass must
        // go.
        read.clear();
        // Covers the whole range, so a counter added later is checked in every row without a
        // change here.
        for (int32_t which = 0; which < HVS_COUNTER_COUNT; ++which) {
            const bool bytes = which == HVS_COUNTER_BYTES_RECEIVED || which == HVS_COUNTER_BYTES_WRITTEN;
            const int64_t value = hvs_get_counter(which);
            EXPECT_EQ(hvs_get_last_error(), 0);
            // Zero values are left out so that the maps can be compared whole; a row must
            // therefore never list an expected 0. Byte counters that moved are kept only if the
            // row names them.
            if (value != 0 && (!bytes || expected.count(which) != 0)) {
                read[which] = value;
            }
        }
        return read == expected;
    };
    // The engine counts on its own thread, just after what the row waited for.
    if (!hvtest::waitUntil(readAll, std::chrono::milliseconds(kLogMs))) {
        // Reached only on a timeout, to name each counter that differs. Indexing adds a 0 for one
        // that never moved, and since its key is expected, the loop after this one reports only
        // the extra counters.
        for (const auto& [which, value] : expected) {
            EXPECT_EQ(read[which], value) << "counter " << which;
        }
        for (const auto& [which, value] : read) {
            EXPECT_EQ(expected.count(which), 1u) << "counter " << which << " moved to " << value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Traffic, WireCounters, testing::ValuesIn(counterCases()),
    [](const testing::TestParamInfo<CounterCase>& testInfo) { return std::string(testInfo.param.name); });
