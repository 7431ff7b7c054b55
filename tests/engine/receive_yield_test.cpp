// The receive loop's yield: while it takes the lines of one read, the engine stops after a line
// when a host call waits, the call is served between two lines, and the call's end resumes the
// loop. The test plays the bridge: it says when a call waits and serves it as the bridge does.
#include <QAbstractEventDispatcher>
#include <QObject>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "connectedengine.h"
#include "hvclientmsg.h"
#include "hvmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"

namespace {

// Requests 1, 3, ..., 9, sent in one write.
constexpr int kBurst = 5;
// How long a test watches for a message that must not come.
constexpr int kQuietMs = 300;
// A signal that the client's socket cannot take while it does not read.
constexpr int kBacklogBytes = 8 << 20;
// How long the engine's thread must have had nothing to do to count as idle.
constexpr int kSettleMs = 100;

int32_t burstId(int index)
{
    return 2 * index + 1;
}

int words(const std::string& text)
{
    if (text.empty())
        return 0;
    int count = 1;
    for (char c : text)
        count += c == ' ' ? 1 : 0;
    return count;
}

// A request by its id, an answer or ACK by its request's id, a link's end by its code.
std::string describe(const HvMsg& msg)
{
    switch (msg.type()) {
    case REQ:
        return "REQ" + std::to_string(msg.id());
    case ACK:
        return "ACK" + std::to_string(msg.reqId());
    case RES:
        return "RES" + std::to_string(msg.reqId());
    case LNK:
        return "LNK";
    case BRK:
        return "BRK" + std::to_string(msg.errCode());
    default:
        return "type" + std::to_string(msg.type());
    }
}

void append(std::string* list, const std::string& item)
{
    if (!list->empty())
        *list += ' ';
    *list += item;
}

void resetConnection(HvClient& peer)
{
    // A linger of zero makes the close a reset.
    const linger immediate { 1, 0 };
    ::setsockopt(peer.descriptor(), SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
    peer.abort();
}

class ReceiveYield : public ConnectedEngineTest
{
protected:
    void SetUp() override
    {
        ConnectedEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        // The bridge's probe: a call waits while `callWaiting` is set, and each time the loop
        // finds one it yields.
        engine.call([this](HvServer& s) {
            s.setCallWaitingProbe([this] {
                if (!callWaiting.load())
                    return false;
                ++yields;
                return true;
            });
            // After the engine's own handler, which flushes the held lines; gone with the server.
            QObject::connect(
                QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &s, [this] { ++idles; });
            return 0;
        });
    }

    // The probe and the watch refer to this fixture: the server goes first, and they with it.
    void TearDown() override { engine.destroy(); }

    static QByteArray requestLine(int32_t id)
    {
        HvMsg request = HvClientMsg::makeRequest(kVersion, "burst");
        request.setId(id);
        return HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson())) + '\n';
    }

    // With a call waiting, the burst in one write; returns once the loop has yielded after its
    // first line.
    void sendBurstUntilYielded()
    {
        callWaiting = true;
        QByteArray burst;
        for (int i = 0; i < kBurst; ++i)
            burst += requestLine(burstId(i));
        ASSERT_EQ(HvClientStatus::Ok, client.writeRaw(burst));
        ASSERT_TRUE(waitForYields(1)) << "the loop never found the waiting call";
    }

    bool waitForYields(int count)
    {
        return hvtest::waitUntil([&] { return yields.load() >= count; }, std::chrono::milliseconds(kTimeoutMs));
    }

    // Host messages the client does not read: the server's socket then still writes.
    void sendBacklog()
    {
        HvMsg big;
        big.makeSignal(kVersion, "backlog");
        big.setParamStr("pad", QByteArray(kBacklogBytes, 'b'));
        int32_t id = 0;
        ASSERT_EQ(0, engine.call([&](HvServer& s) { return s.outMsgSend(&big, &id); }));
    }

    int32_t queued()
    {
        return engine.call([](HvServer& s) { return s.inMsgCount(); });
    }

    // Waits for as many messages as `expected` lists, takes every one queued, and checks that
    // nothing follows them.
    void expectQueue(const std::string& expected)
    {
        EXPECT_TRUE(waitForQueued(words(expected)));
        const std::string taken = engine.call([](HvServer& s) {
            std::string list;
            HvMsg msg;
            while (s.inMsgGetNext(&msg) == 0)
                append(&list, describe(msg));
            return list;
        });
        EXPECT_EQ(expected, taken);
        EXPECT_FALSE(hvtest::waitUntil([&] { return queued() > 0; }, std::chrono::milliseconds(kQuietMs)))
            << "queued after them: " << queued();
    }

    // The next `count` messages that `peer` reads, keep-alives skipped; END where the
    // connection ends.
    static std::string clientReads(HvClient& peer, int count)
    {
        std::string list;
        for (int i = 0; i < count; ++i) {
            HvMsg msg;
            HvClientStatus status = HvClientStatus::Ok;
            do
                status = peer.readMsg(&msg, kTimeoutMs);
            while (status == HvClientStatus::Ok && msg.type() == ALI);
            if (status != HvClientStatus::Ok) {
                append(&list, status == HvClientStatus::Closed ? "END" : hvClientStatusName(status));
                break;
            }
            append(&list, describe(msg));
        }
        return list;
    }

    // Returns once the engine's thread has had nothing to do for a while: it then waits for the
    // next event (until the next supervision tick).
    bool waitUntilIdle()
    {
        // No count yet: the first look only starts the watch.
        int seen = -1;
        return hvtest::waitUntil(
            [&] {
                const int before = std::exchange(seen, idles.load());
                return before == seen;
            },
            std::chrono::milliseconds(kTimeoutMs), std::chrono::milliseconds(kSettleMs));
    }

    std::atomic<bool> callWaiting { false };
    std::atomic<int> yields { 0 };
    std::atomic<int> idles { 0 };
};

// ---- A call served between two lines of one read ---------------------------------------------

struct BetweenLinesCase
{
    const char* name;
    // A call waits after each of the first `calls` lines.
    int calls;
};

void PrintTo(const BetweenLinesCase& row, std::ostream* out)
{
    *out << row.name;
}

class HostCallBetweenLines : public ReceiveYield, public ::testing::WithParamInterface<BetweenLinesCase>
{
};

// What one served call saw.
struct Served
{
    int32_t queued = -1;
    int32_t taken = 0;
    int32_t sent = -1;
};

TEST_P(HostCallBetweenLines, FindsOneLineTakenAndTheRestFollowInOrder)
{
    const int calls = GetParam().calls;
    ASSERT_NO_FATAL_FAILURE(sendBurstUntilYielded());
    std::string wire;
    for (int served = 0; served < calls; ++served) {
        ASSERT_TRUE(waitForYields(served + 1)) << "no yield before call " << served;
        // The call answers the request just taken. The bridge claims it first, so no call waits
        // then unless the next one does.
        const Served seen = engine.serve([&](HvServer& s) {
            callWaiting = served + 1 < calls;
            Served result;
            result.queued = s.inMsgCount();
            HvMsg request;
            s.inMsgGetNext(&request);
            result.taken = request.id();
            HvMsg response;
            response.makeResponse(request, 0, QByteArray());
            int32_t id = 0;
            result.sent = s.outMsgSend(&response, &id);
            return result;
        });
        EXPECT_EQ(1, seen.queued) << "call " << served;
        EXPECT_EQ(burstId(served), seen.taken);
        EXPECT_EQ(0, seen.sent);
        append(&wire, "ACK" + std::to_string(burstId(served)) + " RES" + std::to_string(burstId(served)));
    }
    std::string rest;
    for (int i = calls; i < kBurst; ++i) {
        append(&wire, "ACK" + std::to_string(burstId(i)));
        append(&rest, "REQ" + std::to_string(burstId(i)));
    }
    // Each answer between the ACKs of the lines around its call: the call came between them.
    EXPECT_EQ(wire, clientReads(client, kBurst + calls));
    expectQueue(rest);

    // Each line was taken once, and the pass's end watches the socket again.
    ASSERT_EQ(HvClientStatus::Ok, client.writeRaw(requestLine(burstId(kBurst))));
    EXPECT_EQ("ACK" + std::to_string(burstId(kBurst)), clientReads(client, 1));
    EXPECT_EQ(calls, yields.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCallBetweenLines,
    ::testing::Values(BetweenLinesCase { "AfterTheFirstLine", 1 }, BetweenLinesCase { "AfterEveryLine", kBurst }),
    [](const ::testing::TestParamInfo<BetweenLinesCase>& testInfo) { return std::string(testInfo.param.name); });

// ---- A call that never comes -----------------------------------------------------------------

// What comes after the loop yielded for a call that its caller then withdrew (clean-up refuses
// other threads' calls that have not begun), so that no call's end resumes the loop.
enum class NextChance {
    // The client half-closes and connects again: the new connection is judged.
    NewClientAfterHalfClose,
    // A second client while the first stays: judged and refused.
    NewClientBesideIt,
    // The client resets while the server's socket still writes to it: the socket's error.
    ResetWhileWriting,
    // The host stops, starts again and a client connects.
    StopThenNextClient,
    // Clean-up: the server is deleted.
    Deletion,
};

struct WithdrawnCase
{
    const char* name;
    NextChance next;
    // What the host then finds queued, and what the first client reads after the first ACK.
    const char* queue;
    const char* firstClientReads;
};

void PrintTo(const WithdrawnCase& row, std::ostream* out)
{
    *out << row.name;
}

class WithdrawnCall : public ReceiveYield, public ::testing::WithParamInterface<WithdrawnCase>
{
};

TEST_P(WithdrawnCall, LeavesTheRestOfTheReadToTheEnginesNextChance)
{
    const WithdrawnCase& row = GetParam();
    const bool backlog = row.next == NextChance::ResetWhileWriting;
    if (backlog) {
        ASSERT_NO_FATAL_FAILURE(sendBacklog());
    }
    ASSERT_NO_FATAL_FAILURE(sendBurstUntilYielded());
    // Behind the backlog the client cannot read it.
    if (!backlog) {
        ASSERT_EQ("ACK1", clientReads(client, 1));
    }
    callWaiting = false;
    // A call that is not the bridge's does not resume the loop: the rest stays left.
    ASSERT_EQ(1, queued());

    HvClient next;
    int32_t agreed = 0;
    switch (row.next) {
    case NextChance::NewClientAfterHalfClose:
        ASSERT_EQ(0, ::shutdown(client.descriptor(), SHUT_WR));
        ASSERT_EQ(HvClientStatus::Ok, next.connectTo("127.0.0.1", port));
        ASSERT_EQ(HvClientStatus::Ok, next.handshake({ kVersion }, &agreed, kTimeoutMs));
        break;
    case NextChance::NewClientBesideIt:
        ASSERT_EQ(HvClientStatus::Ok, next.connectTo("127.0.0.1", port));
        EXPECT_NE(HvClientStatus::Ok, next.exchange1(kTimeoutMs)) << "a second client was served";
        ASSERT_EQ(HvClientStatus::Ok, client.writeRaw(requestLine(burstId(kBurst))));
        break;
    case NextChance::ResetWhileWriting:
        // Idle, the engine's thread waits in its dispatcher: the socket's own report of its
        // failed write comes first. Had the engine's idle flush met the reset, that failed write
        // would end the link at once (-2) with the lines left unread, as for paused reading.
        ASSERT_TRUE(waitUntilIdle());
        resetConnection(client);
        break;
    case NextChance::StopThenNextClient: {
        const int32_t versions[] = { kVersion };
        engine.call([](HvServer& s) {
            s.stop();
            return 0;
        });
        ASSERT_EQ(0, engine.call([&](HvServer& s) { return s.start(1, versions); }));
        ASSERT_EQ(HvClientStatus::Ok, next.connectTo("127.0.0.1", port));
        ASSERT_EQ(HvClientStatus::Ok, next.handshake({ kVersion }, &agreed, kTimeoutMs));
        break;
    }
    case NextChance::Deletion:
        engine.destroy();
        break;
    }

    if (row.next != NextChance::Deletion)
        expectQueue(row.queue);
    EXPECT_EQ(row.firstClientReads, clientReads(client, words(row.firstClientReads)));
}

INSTANTIATE_TEST_SUITE_P(Cases, WithdrawnCall,
    ::testing::Values(
        // Judged only once what the old connection holds is handled: its lines, then its end.
        WithdrawnCase { "NewClientAfterHalfClose", NextChance::NewClientAfterHalfClose,
            "REQ1 REQ3 REQ5 REQ7 REQ9 BRK1 LNK", "ACK3 ACK5 ACK7 ACK9 END" },
        // The first client's reading goes on after its lines are handled.
        WithdrawnCase { "NewClientBesideIt", NextChance::NewClientBesideIt, "REQ1 REQ3 REQ5 REQ7 REQ9 REQ11",
            "ACK3 ACK5 ACK7 ACK9 ACK11" },
        // The socket's report has the lines left handled first; their pass reads the reset, so
        // the notice is 1 (without a yielded pass the same report gives -2).
        WithdrawnCase { "ResetWhileWriting", NextChance::ResetWhileWriting, "REQ1 REQ3 REQ5 REQ7 REQ9 BRK1", "" },
        // The host's stop takes nothing more: the lines left were never acknowledged, and none
        // of them reaches the next connection.
        WithdrawnCase { "StopThenNextClient", NextChance::StopThenNextClient, "REQ1 BRK0 LNK", "END" },
        // Neither does the deletion, which ends without waiting for them.
        WithdrawnCase { "Deletion", NextChance::Deletion, "", "END" }),
    [](const ::testing::TestParamInfo<WithdrawnCase>& testInfo) { return std::string(testInfo.param.name); });

// ---- A client that leaves while the pass is yielded ------------------------------------------

enum class Leaving { HalfClose, Close, Reset };

struct LeavingCase
{
    const char* name;
    Leaving how;
    // What the client reads after the first ACK.
    const char* clientReads;
};

void PrintTo(const LeavingCase& row, std::ostream* out)
{
    *out << row.name;
}

class ClientLeavesWhileYielded : public ReceiveYield, public ::testing::WithParamInterface<LeavingCase>
{
};

TEST_P(ClientLeavesWhileYielded, EveryLineItSentComesBeforeTheOneNotice)
{
    const LeavingCase& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(sendBurstUntilYielded());
    ASSERT_EQ("ACK1", clientReads(client, 1));
    switch (row.how) {
    case Leaving::HalfClose:
        ASSERT_EQ(0, ::shutdown(client.descriptor(), SHUT_WR));
        break;
    case Leaving::Close:
        client.close();
        break;
    case Leaving::Reset:
        resetConnection(client);
        break;
    }
    // The call the loop yielded for is served after the client left, and resumes the loop.
    EXPECT_EQ(1, engine.serve([&](HvServer& s) {
        callWaiting = false;
        return s.inMsgCount();
    }));
    expectQueue("REQ1 REQ3 REQ5 REQ7 REQ9 BRK1");
    EXPECT_EQ(row.clientReads, clientReads(client, words(row.clientReads)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientLeavesWhileYielded,
    ::testing::Values(LeavingCase { "HalfClose", Leaving::HalfClose, "ACK3 ACK5 ACK7 ACK9 END" },
        LeavingCase { "Close", Leaving::Close, "" }, LeavingCase { "Reset", Leaving::Reset, "" }),
    [](const ::testing::TestParamInfo<LeavingCase>& testInfo) { return std::string(testInfo.param.name); });

} // namespace
