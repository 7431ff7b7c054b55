// A client that floods requests while the host does not fetch: the bounded queue (by messages or
// by the bytes of their lines) must hold the line without memory growth, and once the host drains
// it every request arrives once, in order.
#include "hostqueue.h"
#include "procstats.h"
#include "wellbehaved.h"
#include "wirefixture.h"
#include "wirereader.h"

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace {

constexpr int kMaxQueued = 1000;
// Far more than the queue and every buffer on the way hold: 50,000 requests of about 1 KB.
constexpr int kRequests = 50000;
constexpr int kPaddingBytes = 600;
constexpr int kHoldMs = 2000;
constexpr int kFloodMs = 60000;
constexpr long kMemorySlackKiB = 32 * 1024;

// Lines of about 940 bytes: this byte bound holds fewer of them than the message bound.
constexpr qint64 kMaxQueuedBytes = 800 * 1024;

struct QueueBound
{
    const char* name;
    QByteArray key;
    qint64 value;
    // How many requests the queue holds: at most kMaxQueued, and at least this many.
    int leastHeld;
};

std::ostream& operator<<(std::ostream& out, const QueueBound& bound)
{
    return out << bound.key.constData() << "=" << bound.value;
}

class FloodTest : public ::testing::TestWithParam<QueueBound>
{
protected:
    void SetUp() override
    {
        WireHostOptions options;
        options.extraKeys = { { "network/max_queued_messages", QByteArray::number(kMaxQueued) } };
        if (GetParam().key != "network/max_queued_messages")
            options.extraKeys = { { GetParam().key, QByteArray::number(GetParam().value) } };
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
        client = faults::connectWithRetry(host->port(), faults::kAnswerMs);
        ASSERT_TRUE(client);
        ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));
        // Blocked writes wait for the host to drain the queue.
        client->setWriteTimeoutMs(kFloodMs);
    }

    void TearDown() override
    {
        if (writer.joinable())
            writer.join();
    }

    void startFlood()
    {
        writer = std::thread([this] {
            const QByteArray padding(kPaddingBytes, 'p');
            for (int seq = 0; seq < kRequests; ++seq) {
                HvMsg request = HvClientMsg::makeRequest(1, "flood");
                request.setParamI32("seq", seq);
                request.setParamStr("pad", padding);
                if (client->sendRequest(request) != HvClientStatus::Ok)
                    return;
                ++written;
            }
        });
    }

    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
    std::thread writer;
    std::atomic<int> written { 0 };
};

// Takes every request from the queue: each once, in the order sent.
void expectEveryRequestOnceInOrder()
{
    for (int seq = 0; seq < kRequests; ++seq) {
        WireNotice msg;
        ASSERT_TRUE(faults::takeNext(&msg, faults::kAnswerMs)) << "request " << seq << " never arrived";
        ASSERT_EQ(HVS_MSG_REQ, msg.type) << msg;
        int32_t err = 0;
        ASSERT_EQ(seq, hvs_msgin_get_param_i32("seq", &err));
        ASSERT_EQ(2 * seq + 1, msg.id);
    }
}

} // namespace

TEST_P(FloodTest, BoundedQueueHoldsWithoutGrowthThenDeliversEverythingInOrder)
{
    faults::WireReader reader(client->descriptor(), kRequests, 0, kFloodMs);
    const long residentBefore = faults::residentKiB();
    startFlood();
    const int leastHeld = GetParam().leastHeld;
    ASSERT_TRUE(hvtest::waitUntil([=] { return hvs_msgin_count() >= leastHeld; }, std::chrono::milliseconds(10000)));
    // The reader may still be acknowledging the last of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int held = hvs_msgin_count();
    ASSERT_LE(held, kMaxQueued);

    long residentPeak = 0;
    const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs);
    while (std::chrono::steady_clock::now() < holdEnd) {
        ASSERT_EQ(held, hvs_msgin_count());
        ASSERT_EQ(1, hvs_get_connection_state(nullptr));
        residentPeak = std::max(residentPeak, faults::residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int writtenWhileHeld = written;
    EXPECT_EQ(held, reader.acks()) << "only queued requests may be acknowledged";
    EXPECT_LT(writtenWhileHeld, kRequests) << "TCP should have pushed back on the client";
    std::cout << "[ figures  ] queue held at " << held << " with " << writtenWhileHeld
              << " requests written; VmRSS " << residentBefore << " KiB before the flood, peak " << residentPeak
              << " KiB while held" << std::endl;
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentPeak, residentBefore + kMemorySlackKiB);
    }

    expectEveryRequestOnceInOrder();
    writer.join();
    reader.join();
    EXPECT_EQ(kRequests, written.load());
    EXPECT_EQ(kRequests, reader.acks());
    EXPECT_TRUE(reader.failure().isEmpty()) << reader.failure().constData();
    EXPECT_TRUE(faults::probe(*client));
    EXPECT_TRUE(faults::queueStaysEmpty(200));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, FloodTest,
    ::testing::Values(QueueBound { "Messages", "network/max_queued_messages", kMaxQueued, kMaxQueued },
                      QueueBound { "LineBytes", "network/max_queued_bytes", kMaxQueuedBytes, kMaxQueued / 2 }),
    [](const ::testing::TestParamInfo<QueueBound>& testInfo) { return std::string(testInfo.param.name); });
