// Clients that die in the middle of a line, a thousand in a row: the server must serve the next
// client every time, and a connection's end must leave nothing behind (descriptors, memory).
#include <gtest/gtest.h>
#include <iostream>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvwire.h"
#include "procstats.h"
#include "wellbehaved.h"
#include "wirefixture.h"

namespace {

// Each round connects a client, writes half of a line, kills the connection, and then has a
// well-behaved client served on the same port, so a server stuck on the remains of the dead one
// fails in that very round. One unmeasured round comes before the descriptor count, and memory is
// first sampled after some warm-up, so what is set up once does not count as a leak. Notices are
// taken from the queue as they fall due, which is why the queue must be empty at the end.
constexpr int kRounds = 1000;
constexpr int kEarlySample = 100;
constexpr int kDescriptorSlack = 4;
constexpr long kMemorySlackKiB = 10 * 1024;

enum class Death { Reset, Close };

struct Kill
{
    bool afterHandshake;
    Death death;
};

// Rounds cycle through every combination of where the line is cut and how the client dies.
Kill killOfRound(int round)
{
    // Bit 1 of the round picks the cut and bit 0 the death: rounds 0 and 1 die before the
    // handshake by reset and close, rounds 2 and 3 after it in the same order, and round 4 starts
    // over.
    return { (round / 2) % 2 == 1, round % 2 == 0 ? Death::Reset : Death::Close };
}

QByteArray halfOf(const QByteArray& line)
{
    // The newline at the end is always cut off, so the server never sees a complete line: the 7
    // bytes of "qiv_YQ\n" become the 3 bytes "qiv".
    return line.left(line.size() / 2);
}

QByteArray requestLine()
{
    HvMsg request = HvClientMsg::makeRequest(1, "cut");
    request.setId(1);
    request.setParamStr("s", QByteArray(200, 'x'));
    return HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson())) + '\n';
}

::testing::AssertionResult dieMidLine(const WireHost& host, const Kill& kill)
{
    std::unique_ptr<HvClient> client;
    QByteArray line = "qiv_YQ\n";
    if (kill.afterHandshake) {
        client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
        if (!client)
            return ::testing::AssertionFailure() << "the dying client did not get through the handshake";
        // The LNK has to leave the queue first, or the wait for the BRK below would meet it
        // instead.
        const ::testing::AssertionResult link = faults::takeNotice(HVS_MSG_LNK);
        if (!link)
            return link;
        line = requestLine();
    } else {
        client = std::make_unique<HvClient>();
        if (client->connectTo("127.0.0.1", host.port(), QByteArray(), faults::kAnswerMs) != HvClientStatus::Ok)
            return ::testing::AssertionFailure() << "connecting: " << client->errorText().constData();
    }
    if (client->writeRaw(halfOf(line)) != HvClientStatus::Ok)
        return ::testing::AssertionFailure() << "writing half a line: " << client->errorText().constData();
    if (kill.death == Death::Reset)
        client->abort();
    else
        client->close();
    // Both kinds of death must be reported with the same code. A client that dies before the
    // handshake was never announced, so no notice is awaited for it.
    if (kill.afterHandshake)
        return faults::takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED);
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(MidLineKill, ThousandDyingClientsLeaveTheServerServingAndNothingBehind)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    int attempts = 0;
    ASSERT_TRUE(dieMidLine(host, killOfRound(0)));
    ASSERT_TRUE(faults::serveWellBehavedClient(host.port(), &attempts));
    const int descriptorsBefore = faults::openDescriptorCount();
    long residentEarly = 0;

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(dieMidLine(host, killOfRound(round)));
        ASSERT_TRUE(faults::serveWellBehavedClient(host.port(), &attempts));
        // From this sample on, 900 rounds may add 10240 KiB in total, so a steady leak of 12 KiB a
        // round (10800 KiB) fails.
        if (round == kEarlySample)
            residentEarly = faults::residentKiB();
    }
    const long residentLate = faults::residentKiB();
    const int descriptorsAfter = faults::openDescriptorCount();

    std::cout << "[ figures  ] descriptors " << descriptorsBefore << " -> " << descriptorsAfter << ", VmRSS after "
              << kEarlySample << " rounds " << residentEarly << " KiB, after " << kRounds << " rounds " << residentLate
              << " KiB, connection attempts of the well-behaved clients " << attempts << " for " << kRounds + 1
              << " clients" << std::endl;
    EXPECT_LE(descriptorsAfter, descriptorsBefore + kDescriptorSlack);
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentLate, residentEarly + kMemorySlackKiB);
    }
    EXPECT_TRUE(faults::queueStaysEmpty(200));
}
