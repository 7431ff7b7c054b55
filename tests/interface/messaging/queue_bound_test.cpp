// The bound on the incoming queue: a full queue stops the server from reading, TCP pushes
// back on the client, and nothing is lost or acknowledged twice once the host catches up.
#include "msgwire.h"
#include "wirefixture.h"

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using msgwire::kQuietMs;
using msgwire::kTimeoutMs;

constexpr int kMaxQueued = 5;
// Enough bytes to fill every buffer between the client and the server's reads.
constexpr int kRequests = 2000;
constexpr int kPaddingBytes = 16 * 1024;
constexpr int kDrainTimeoutMs = 60000;

// The ACKs that have reached the client so far, counted without consuming them, so the
// client object stays the writer thread's alone.
int acksWaitingAt(int fd)
{
    QByteArray peeked(1 << 20, '\0');
    const ssize_t size = ::recv(fd, peeked.data(), size_t(peeked.size()), MSG_PEEK | MSG_DONTWAIT);
    if (size <= 0)
        return 0;
    int acks = 0;
    for (const QByteArray& line : peeked.left(int(size)).split('\n')) {
        QByteArray payload;
        QByteArray json;
        if (HvWire::decodeMessageLine(line, &payload, &json) == HvWire::Payload::Tagged
            && json.contains(R"("type":"ACK")"))
            ++acks;
    }
    return acks;
}

class QueueBoundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WireHostOptions options;
        options.extraKeys = { { "network/max_queued_messages", QByteArray::number(kMaxQueued) } };
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
        client = host->connectClient({ 1 });
        ASSERT_NE(nullptr, client);
        // Blocked writes wait for the host to drain the queue.
        client->setWriteTimeoutMs(kDrainTimeoutMs);
    }

    void TearDown() override
    {
        if (writer.joinable())
            writer.join();
    }

    void startWriting()
    {
        writer = std::thread([this] {
            for (int seq = 0; seq < kRequests; ++seq) {
                HvMsg req = HvClientMsg::makeRequest(1, "load");
                req.setParamI32("seq", seq);
                req.setParamStr("pad", QByteArray(kPaddingBytes, 'p'));
                writerStatus = client->sendRequest(req);
                if (writerStatus != HvClientStatus::Ok)
                    return;
                ++written;
            }
        });
    }

    // Whether the queue holds exactly the bound, the link is up and only the queued requests
    // were acknowledged, at every look during `forMs`.
    void expectHeldAtTheBound(int forMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(kMaxQueued, hvs_msgin_count());
            ASSERT_EQ(1, hvs_get_connection_state(nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(kMaxQueued, acksWaitingAt(client->descriptor()));
        EXPECT_LT(written.load(), kRequests) << "TCP should have pushed back on the client";
    }

    // Fetches every request: each arrives once and in the order sent.
    void expectAllRequestsInOrder()
    {
        int next = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
        while (next < kRequests && std::chrono::steady_clock::now() < deadline) {
            if (hvs_msgin_get_next() != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ASSERT_EQ(HVS_MSG_REQ, hvs_msgin_type()) << "after request " << next;
            int32_t err = 0;
            ASSERT_EQ(next, hvs_msgin_get_param_i32("seq", &err));
            ASSERT_EQ(2 * next + 1, hvs_msgin_id());
            ++next;
        }
        EXPECT_EQ(kRequests, next);
        writer.join();
        EXPECT_EQ(HvClientStatus::Ok, writerStatus) << client->errorText().constData();
        EXPECT_TRUE(host->queueStaysEmpty(kQuietMs));
    }

    // Every request got exactly one ACK, in order.
    void expectOneAckEach()
    {
        for (int seq = 0; seq < kRequests; ++seq)
            ASSERT_TRUE(msgwire::readAck(*client, 2 * seq + 1)) << "ACK of request " << seq;
        HvMsg extra;
        EXPECT_EQ(HvClientStatus::Timeout, msgwire::readSkippingAlive(*client, &extra, nullptr, kQuietMs))
            << extra.toJson().constData();
    }

    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
    std::thread writer;
    std::atomic<int> written { 0 };
    HvClientStatus writerStatus = HvClientStatus::Ok;
};

TEST_F(QueueBoundTest, FullQueueHoldsTheClientBackAndLosesNothing)
{
    startWriting();
    ASSERT_TRUE(hvtest::waitUntil([] { return hvs_msgin_count() == kMaxQueued; },
                                  std::chrono::milliseconds(kTimeoutMs)));
    expectHeldAtTheBound(1500);
    expectAllRequestsInOrder();
    expectOneAckEach();
}

TEST_F(QueueBoundTest, PausedReadingIsNotTakenForASilentClient)
{
    startWriting();
    ASSERT_TRUE(hvtest::waitUntil([] { return hvs_msgin_count() == kMaxQueued; },
                                  std::chrono::milliseconds(kTimeoutMs)));
    // Longer than the 12 s a silent client is given.
    expectHeldAtTheBound(13500);
    expectAllRequestsInOrder();
    expectOneAckEach();
}

} // namespace
