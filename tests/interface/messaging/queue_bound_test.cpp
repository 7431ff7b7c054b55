// The bounds on the incoming queue, by messages and by the bytes of their lines: a full queue
// stops the server from reading, TCP pushes back on the client, memory stays flat, and once the
// host catches up every request arrives once, in order, acknowledged once. The rows scale from a
// queue of five to a flood of 50,000 requests. Refused bound values are rows of the refusal table
// in interface/faults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"
#include "msgwire.h"
#include "procstats.h"
#include "wellbehaved.h"
#include "wirefixture.h"
#include "wirereader.h"

namespace {

constexpr int kDrainTimeoutMs = 60000;
constexpr int kFillTimeoutMs = 10000;
constexpr long kMemorySlackKiB = 32 * 1024;

struct QueueScale
{
    const char* name;
    QByteArray key;
    qint64 bound;
    // Enough bytes to fill every buffer between the client and the server's reads.
    int requests;
    int paddingBytes;
    // How many requests the full queue holds: at least leastHeld, at most mostHeld.
    int leastHeld;
    int mostHeld;
    // How long the host leaves the full queue alone.
    int holdMs;
};

std::ostream& operator<<(std::ostream& out, const QueueScale& scale)
{
    return out << scale.key.constData() << "=" << scale.bound << ", " << scale.requests << " requests";
}

// Lines of about 940 bytes: this byte bound holds fewer of them than the default message bound.
constexpr qint64 kMaxQueuedBytes = 800 * 1024;

const QueueScale kScales[] = {
    { "FiveMessages", "network/max_queued_messages", 5, 2000, 16 * 1024, 5, 5, 1500 },
    // Longer than the 12 s a silent client is given: a paused read is not silence.
    { "FiveMessagesPastTheSilenceLimit", "network/max_queued_messages", 5, 2000, 16 * 1024, 5, 5, 13500 },
    { "FloodOfMessages", "network/max_queued_messages", 1000, 50000, 600, 1000, 1000, 2000 },
    { "FloodOfLineBytes", "network/max_queued_bytes", kMaxQueuedBytes, 50000, 600, 500, 1000, 2000 },
};

class QueueBoundTest : public ::testing::TestWithParam<QueueScale>
{
protected:
    void SetUp() override
    {
        WireHostOptions options;
        options.extraKeys = { { GetParam().key, QByteArray::number(GetParam().bound) } };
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
            const QByteArray padding(GetParam().paddingBytes, 'p');
            for (int seq = 0; seq < GetParam().requests; ++seq) {
                HvMsg request = HvClientMsg::makeRequest(1, "load");
                request.setParamI32("seq", seq);
                request.setParamStr("pad", padding);
                writerStatus = client->sendRequest(request);
                if (writerStatus != HvClientStatus::Ok)
                    return;
                ++written;
            }
        });
    }

    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
    std::thread writer;
    std::atomic<int> written { 0 };
    HvClientStatus writerStatus = HvClientStatus::Ok;
};

// Takes every request from the queue: each once, in the order sent.
void expectEveryRequestOnceInOrder(int requests)
{
    for (int seq = 0; seq < requests; ++seq) {
        WireNotice msg;
        ASSERT_TRUE(faults::takeNext(&msg, faults::kAnswerMs)) << "request " << seq << " never arrived";
        ASSERT_EQ(HVS_MSG_REQ, msg.type) << msg;
        int32_t err = 0;
        ASSERT_EQ(seq, hvs_msgin_get_param_i32("seq", &err));
        ASSERT_EQ(2 * seq + 1, msg.id);
    }
}

} // namespace

TEST_P(QueueBoundTest, FullQueueHoldsTheClientBackWithoutGrowthAndLosesNothing)
{
    const QueueScale& scale = GetParam();
    // The ACKs are read on a thread of their own while the client object writes.
    faults::WireReader reader(client->descriptor(), scale.requests, 0, kDrainTimeoutMs);
    const long residentBefore = faults::residentKiB();
    startWriting();
    ASSERT_TRUE(hvtest::waitUntil(
        [&] { return hvs_msgin_count() >= scale.leastHeld; }, std::chrono::milliseconds(kFillTimeoutMs)));
    // The reader may still be taking the ACKs of the last queued requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int held = hvs_msgin_count();
    ASSERT_LE(held, scale.mostHeld);

    long residentPeak = 0;
    const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(scale.holdMs);
    while (std::chrono::steady_clock::now() < holdEnd) {
        ASSERT_EQ(held, hvs_msgin_count());
        ASSERT_EQ(1, hvs_get_connection_state(nullptr));
        residentPeak = std::max(residentPeak, faults::residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int writtenWhileHeld = written;
    EXPECT_EQ(held, reader.acks()) << "only queued requests may be acknowledged";
    EXPECT_LT(writtenWhileHeld, scale.requests) << "TCP should have pushed back on the client";
    std::cout << "[ figures  ] queue held at " << held << " with " << writtenWhileHeld << " requests written; VmRSS "
              << residentBefore << " KiB before the writes, peak " << residentPeak << " KiB while held" << std::endl;
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentPeak, residentBefore + kMemorySlackKiB);
    }

    expectEveryRequestOnceInOrder(scale.requests);
    writer.join();
    reader.join();
    EXPECT_EQ(HvClientStatus::Ok, writerStatus) << client->errorText().constData();
    EXPECT_EQ(scale.requests, written.load());
    EXPECT_EQ(scale.requests, reader.acks()) << "one ACK each, in order";
    EXPECT_TRUE(reader.failure().isEmpty()) << reader.failure().constData();
    HvMsg extra;
    EXPECT_EQ(HvClientStatus::Timeout, msgwire::readSkippingAlive(*client, &extra, nullptr, msgwire::kQuietMs))
        << "no second ACK: " << extra.toJson().constData();
    EXPECT_TRUE(faults::probe(*client));
    EXPECT_TRUE(faults::queueStaysEmpty(200));
}

INSTANTIATE_TEST_SUITE_P(Scales, QueueBoundTest, ::testing::ValuesIn(kScales),
    [](const ::testing::TestParamInfo<QueueScale>& testInfo) { return std::string(testInfo.param.name); });

namespace {

struct ByteBoundCase
{
    const char* name;
    // The padding of each request, in the order sent.
    std::vector<int> paddings;
    // The bound, in lines of the first request: so many of them fit beside each other.
    double boundInFirstLines;
    // What the queue holds once the server has stopped reading.
    int queuedWhileFull;
};

class QueueByteBound : public ::testing::TestWithParam<ByteBoundCase>
{
};

QByteArray requestLine(int id, int padding)
{
    HvMsg request = HvClientMsg::makeRequest(1, "sized");
    request.setId(id);
    request.setParamStr("pad", QByteArray(padding, 'b'));
    return HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson()));
}

// The count once it has stayed the same for a while: the server has stopped reading.
int settledCount()
{
    int count = -1;
    for (int round = 0; round < 50; ++round) {
        const int now = hvs_msgin_count();
        if (now == count && now > 0)
            return count;
        count = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return count;
}

} // namespace

TEST_P(QueueByteBound, ALineIsTakenOnlyIfItFitsBesideWhatIsQueued)
{
    const ByteBoundCase& row = GetParam();
    QByteArray burst;
    for (size_t i = 0; i < row.paddings.size(); ++i)
        burst += requestLine(int(2 * i + 1), row.paddings[i]) + '\n';
    const qint64 bound = qint64(row.boundInFirstLines * double(requestLine(1, row.paddings[0]).size()));
    WireHostOptions options;
    options.extraKeys = { { "network/max_queued_bytes", QByteArray::number(bound) } };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->writeRaw(burst), HvClientStatus::Ok);

    EXPECT_EQ(row.queuedWhileFull, settledCount()) << "bound " << bound;
    for (size_t i = 0; i < row.paddings.size(); ++i)
        ASSERT_TRUE(faults::takeRequest("sized")) << "request " << i;
}

INSTANTIATE_TEST_SUITE_P(Lines, QueueByteBound,
    ::testing::Values(ByteBoundCase { "EqualLines", { 360, 360, 360, 360, 360, 360, 360 }, 2.2, 2 },
        // A large line behind a small one waits until the queue is empty.
        ByteBoundCase { "LargeBehindSmall", { 120, 4000, 120 }, 4.0, 1 }),
    [](const ::testing::TestParamInfo<ByteBoundCase>& row) { return std::string(row.param.name); });
