// A client that shuts down its sending side has said "no more requests", not "gone": every request
// it sent is still acknowledged and queued, and everything accepted for it still reaches it,
// before the connection closes with the one notice of a client's close.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvmsg.h"
#include "hvwire.h"
#include "wirefixture.h"
#include "wirereader.h"

namespace {

constexpr int kReaderTimeoutMs = 30000;

struct HalfCloseCase
{
    const char* name;
    QList<QPair<QByteArray, QByteArray>> keys;
    int requests;
    // Bytes of a STR parameter in each request.
    int requestPadding;
    // Signals of this many bytes that the host sends (as many as are accepted) first.
    int signals;
    int signalBytes;
    // How long the host leaves the queue alone after the half-close.
    int hostPauseMs;
    // Host threads that keep calling into the library meanwhile.
    int busyThreads;
};

void PrintTo(const HalfCloseCase& row, std::ostream* out)
{
    *out << row.name;
}

class HalfClose : public ::testing::TestWithParam<HalfCloseCase>
{
};

// The requests 1, 3, 5, ... in one write, so that the end of the stream follows them closely.
QByteArray requestBurst(int count, int padding)
{
    QByteArray burst;
    for (int i = 0; i < count; ++i) {
        HvMsg request = HvClientMsg::makeRequest(1, "last");
        request.setId(2 * i + 1);
        if (padding > 0)
            request.setParamStr("pad", QByteArray(padding, 'p'));
        burst += HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson())) + '\n';
    }
    return burst;
}

int sendSignals(int count, int bytes)
{
    const std::string padding(static_cast<size_t>(bytes), 's');
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(0, hvs_msgout_create_new_signal(1, "sig"));
        hvs_msgout_set_param_utf8_string("s", padding.data(), int32_t(padding.size()));
        if (hvs_msgout_send(nullptr) != 0)
            break;
        ++accepted;
    }
    return accepted;
}

} // namespace

TEST_P(HalfClose, EverythingSentBeforeIsServedAndEverythingAcceptedArrives)
{
    const HalfCloseCase& row = GetParam();
    WireHostOptions options;
    options.extraKeys = row.keys;
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);

    const int accepted = sendSignals(row.signals, row.signalBytes);
    ASSERT_EQ(client->writeRaw(requestBurst(row.requests, row.requestPadding)), HvClientStatus::Ok);
    ASSERT_EQ(0, ::shutdown(client->descriptor(), SHUT_WR));

    std::atomic<bool> busy { true };
    std::vector<std::thread> callers;
    for (int i = 0; i < row.busyThreads; ++i)
        callers.emplace_back([&] {
            while (busy.load())
                hvs_msgout_has_undelivered();
        });
    int acks = 0;
    int signalsRead = 0;
    faults::WireReadEnd end = faults::WireReadEnd::TimedOut;
    std::thread reader([&] {
        end = faults::readMessagesUntil(
            client->descriptor(), kReaderTimeoutMs,
            [&](const HvMsg& msg) {
                if (msg.type() == ACK) {
                    EXPECT_EQ(2 * acks + 1, msg.reqId());
                    ++acks;
                } else if (msg.type() == SIG) {
                    ++signalsRead;
                }
            },
            [] { return false; });
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(row.hostPauseMs));
    for (int i = 0; i < row.requests; ++i) {
        WireNotice notice;
        ASSERT_TRUE(faults::takeNext(&notice)) << "request " << i;
        ASSERT_EQ(HVS_MSG_REQ, notice.type) << "request " << i << ": " << notice;
        EXPECT_EQ(2 * i + 1, notice.id);
    }
    EXPECT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED));
    busy = false;
    for (std::thread& caller : callers)
        caller.join();
    reader.join();

    EXPECT_EQ(faults::WireReadEnd::Closed, end);
    EXPECT_EQ(row.requests, acks);
    EXPECT_EQ(accepted, signalsRead);
    EXPECT_TRUE(faults::queueStaysEmpty(300));
}

INSTANTIATE_TEST_SUITE_P(Cases, HalfClose,
    ::testing::Values(
        // The end of the stream is read long before the requests behind the full queue.
        HalfCloseCase { "QueueFullByCount", { { "network/max_queued_messages", "50" } }, 120, 0, 0, 0, 1000, 0 },
        HalfCloseCase { "QueueFullByBytes", { { "network/max_queued_bytes", "3000" } }, 10, 640, 0, 0, 1000, 0 },
        // The ACKs of a burst wait in the server's batch when the end of the stream arrives.
        HalfCloseCase { "BurstWithBusyHost", {}, 30, 0, 0, 0, 0, 2 },
        // Signals beyond what the system takes wait in the socket's buffer.
        HalfCloseCase { "OutputOverItsBound", { { "network/max_unsent_bytes", "200000" } }, 1, 0, 37, 64 * 1024, 0, 0 },
        HalfCloseCase { "OutputOfTheDefaultBound", {}, 1, 0, 60, 64 * 1024, 0, 0 }),
    [](const ::testing::TestParamInfo<HalfCloseCase>& row) { return std::string(row.param.name); });

// The next client may be admitted while the last one's socket still writes what was accepted for
// it: that socket finishes first.
TEST(HalfCloseThenNextClient, TheLastClientStillGetsEverythingAcceptedForIt)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> first = host.connectClient();
    ASSERT_TRUE(first);
    constexpr int kLargeBytes = 16 * 1024 * 1024;
    ASSERT_EQ(1, sendSignals(1, kLargeBytes));
    ASSERT_EQ(0, ::shutdown(first->descriptor(), SHUT_WR));
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED));

    std::unique_ptr<HvClient> second = host.connectClient();
    ASSERT_TRUE(second);
    int signalBytes = 0;
    const faults::WireReadEnd end = faults::readMessagesUntil(
        first->descriptor(), kReaderTimeoutMs,
        [&](const HvMsg& msg) {
            if (msg.type() == SIG)
                signalBytes = int(msg.getParamStr("s", nullptr).size());
        },
        [] { return false; });
    EXPECT_EQ(faults::WireReadEnd::Closed, end);
    EXPECT_EQ(kLargeBytes, signalBytes);
}
