// A client that resets while the host sends: the link-down notice names what happened first, once:
// -2 when a write of the server failed, 1 when the server read the reset first.
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "wirefixture.h"

namespace {

constexpr int kRounds = 20;
constexpr int kMaxSignals = 200000;
constexpr int kSignalBytes = 4096;

void resetConnection(HvClient& client)
{
    // A linger of zero makes the close a reset.
    const linger immediate { 1, 0 };
    ::setsockopt(client.descriptor(), SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
    client.abort();
}

// Sends signals until one is refused; that refusal's reason.
int32_t sendUntilRefused()
{
    const std::string padding(kSignalBytes, 'r');
    for (int i = 0; i < kMaxSignals; ++i) {
        hvs_msgout_create_new_signal(1, "flood");
        hvs_msgout_set_param_utf8_string("s", padding.data(), int32_t(padding.size()));
        if (hvs_msgout_send(nullptr) != 0)
            return hvs_get_last_error();
    }
    return 0;
}

} // namespace

TEST(ResetWhileSending, TheNoticeSaysWhetherAWriteFailedFirst)
{
    WireHostOptions options;
    // The host's sends are not refused for the backlog before the reset is seen.
    options.extraKeys = { { "network/max_unsent_bytes", "1073741824" } };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    int writeFailures = 0;
    int sendFailedEnds = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<HvClient> client = host.connectClient();
        ASSERT_TRUE(client) << "round " << round;
        std::thread resetter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 5));
            resetConnection(*client);
        });
        const int32_t refusal = sendUntilRefused();
        resetter.join();
        ASSERT_TRUE(refusal == HVS_ERR_WRITE_FAILED || refusal == HVS_ERR_NOT_CONNECTED)
            << "round " << round << ": " << refusal;
        writeFailures += refusal == HVS_ERR_WRITE_FAILED;
        // A send refused for the link being down may follow a held line's failed write (-2) or
        // the reset read (1); a send whose own write failed is always followed by -2.
        WireNotice notice;
        ASSERT_TRUE(faults::takeNext(&notice)) << "round " << round;
        EXPECT_EQ(HVS_MSG_BRK, notice.type) << notice;
        sendFailedEnds += notice.errorCode == HVS_BRK_SEND_FAILED;
        if (refusal == HVS_ERR_WRITE_FAILED)
            EXPECT_EQ(HVS_BRK_SEND_FAILED, notice.errorCode) << "round " << round << ": " << notice;
        else
            EXPECT_TRUE(notice.errorCode == HVS_BRK_SEND_FAILED || notice.errorCode == HVS_BRK_DISCONNECTED)
                << "round " << round << ": " << notice;
        // The reason tells the two apart in words.
        if (notice.errorCode == HVS_BRK_SEND_FAILED)
            EXPECT_TRUE(notice.reason.startsWith("Writing to the client failed: ")) << notice;
        else
            EXPECT_EQ(notice.reason, QByteArray("Client reset the connection")) << notice;
        EXPECT_TRUE(faults::queueStaysEmpty(100)) << "round " << round;
    }
    std::cout << "sends refused for a failed write: " << writeFailures << " of " << kRounds << std::endl;
    // Each end counted once, under the cause its notice names.
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LINKS_SEND_FAILED), sendFailedEnds);
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LINKS_DISCONNECTED), kRounds - sendFailedEnds);
}

TEST(ResetWhileSending, ALinkDroppedWithReadingPausedLeavesNothingOfItBehind)
{
    WireHostOptions options;
    options.extraKeys = { { "network/max_queued_messages", "2" } };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    for (int i = 0; i < 5; ++i) {
        HvMsg request = HvClientMsg::makeRequest(1, "held");
        ASSERT_EQ(client->sendRequest(request), HvClientStatus::Ok);
    }
    ASSERT_TRUE(hvtest::waitUntil([] { return hvs_msgin_count() == 2; }, std::chrono::seconds(10)));
    resetConnection(*client);
    // The reset is not read while the queue is full: a write finds it.
    sendUntilRefused();

    EXPECT_TRUE(faults::takeRequest("held"));
    EXPECT_TRUE(faults::takeRequest("held"));
    EXPECT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_SEND_FAILED));
    EXPECT_EQ(hvs_get_counter(HVS_COUNTER_LINKS_SEND_FAILED), 1);
    EXPECT_EQ(-1, hvs_msgin_get_next());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Once the link is down, taking its messages reads nothing more of it.
    const QList<QByteArray> lines = host.logLines();
    int down = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].contains("DISCONNECTED ("))
            down = i;
    }
    ASSERT_GE(down, 0);
    for (int i = down + 1; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].contains("(bytes recieved at")) << lines[i].constData();
}
