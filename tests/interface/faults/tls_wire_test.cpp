// What holds for a plain client holds over TLS: pipelined requests each answered and
// acknowledged in order, a half-close that still gets everything accepted, and the output bound
// against a client that does not read.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvmsg.h"
#include "hvwire.h"
#include "tlsclient.h"
#include "tlsmaterials.h"
#include "tlsserved.h"
#include "wirefixture.h"

namespace {

using tlstest::TlsClient;
using tlstest::TlsMaterials;

constexpr int kReadMs = 30000;

// The requests 1, 3, 5, ... (from the `first`th on) in one write.
QByteArray requestBurst(int count, int padding = 0, int first = 0)
{
    QByteArray burst;
    for (int i = first; i < first + count; ++i) {
        HvMsg request = HvClientMsg::makeRequest(1, "tls");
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

// Reads until the connection ends, checking that ACKs and RESs each answer 1, 3, 5, ... in order.
struct AnswerCount
{
    int acks = 0;
    int responses = 0;
    int signalsRead = 0;
    bool closed = false;
};

// Goes on from `count` until it holds the totals expected.
void readAnswersInto(
    TlsClient& client, AnswerCount& count, int expectedAcks, int expectedResponses, bool untilClosed = false)
{
    HvMsg msg;
    while (untilClosed || count.acks < expectedAcks || count.responses < expectedResponses) {
        if (!client.readMessage(&msg, kReadMs)) {
            count.closed = true;
            break;
        }
        if (msg.type() == ACK) {
            EXPECT_EQ(2 * count.acks + 1, msg.reqId());
            ++count.acks;
        } else if (msg.type() == RES) {
            EXPECT_EQ(2 * count.responses + 1, msg.reqId());
            ++count.responses;
        } else if (msg.type() == SIG) {
            ++count.signalsRead;
        }
    }
}

AnswerCount readAnswers(TlsClient& client, int expectedAcks, int expectedResponses, bool untilClosed)
{
    AnswerCount count;
    readAnswersInto(client, count, expectedAcks, expectedResponses, untilClosed);
    return count;
}

class TlsHost : public ::testing::Test
{
protected:
    void startHost(const QList<QPair<QByteArray, QByteArray>>& keys = {})
    {
        ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
        WireHostOptions options;
        options.extraKeys = tlstest::serverKeys(materials) + keys;
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
    }

    TlsMaterials materials;
    std::unique_ptr<WireHost> host;
};

} // namespace

TEST_F(TlsHost, PipelinedRequestsAreEachAcknowledgedAndAnsweredInOrder)
{
    constexpr int kRequests = 10000;
    startHost();
    std::unique_ptr<TlsClient> client = tlstest::connectTls(*host, materials);
    ASSERT_TRUE(client);
    std::atomic<int> answered { 0 };
    std::thread answering([&] {
        for (int i = 0; i < kRequests; ++i) {
            WireNotice request;
            if (!faults::takeNext(&request, kReadMs) || request.type != HVS_MSG_REQ || request.id != 2 * i + 1)
                return;
            if (hvs_msgout_create_new_response(0, "") != 0 || hvs_msgout_send(nullptr) != 0)
                return;
            ++answered;
        }
    });
    // In windows: a client that writes everything before it reads would hold the server at its
    // output bound, which drops a client that does not read.
    constexpr int kWindow = 500;
    bool written = true;
    AnswerCount count;
    for (int sent = 0; sent < kRequests && written; sent += kWindow) {
        written = client->write(requestBurst(kWindow, 0, sent));
        readAnswersInto(*client, count, sent + kWindow, sent + kWindow);
    }
    answering.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(kRequests, answered.load());
    EXPECT_EQ(kRequests, count.acks);
    EXPECT_EQ(kRequests, count.responses);
}

struct TlsHalfCloseCase
{
    const char* name;
    QList<QPair<QByteArray, QByteArray>> keys;
    int requests;
    // Signals of this many bytes that the host sends (as many as are accepted) first.
    int signals;
    int signalBytes;
    // The client's close_notify before its TCP end of stream.
    bool closeNotify;
};

void PrintTo(const TlsHalfCloseCase& row, std::ostream* out)
{
    *out << row.name;
}

class TlsHalfClose : public ::testing::TestWithParam<TlsHalfCloseCase>
{
};

TEST_P(TlsHalfClose, EverythingSentBeforeIsServedAndEverythingAcceptedArrives)
{
    const TlsHalfCloseCase& row = GetParam();
    TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    WireHostOptions options;
    options.extraKeys = tlstest::serverKeys(materials) + row.keys;
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<TlsClient> client = tlstest::connectTls(host, materials);
    ASSERT_TRUE(client);

    const int accepted = sendSignals(row.signals, row.signalBytes);
    ASSERT_TRUE(client->write(requestBurst(row.requests)));
    client->shutdownWrite(row.closeNotify);
    AnswerCount count;
    std::thread reader([&] { count = readAnswers(*client, row.requests, 0, true); });
    for (int i = 0; i < row.requests; ++i) {
        WireNotice notice;
        ASSERT_TRUE(faults::takeNext(&notice)) << "request " << i;
        ASSERT_EQ(HVS_MSG_REQ, notice.type) << "request " << i << ": " << notice;
        EXPECT_EQ(2 * i + 1, notice.id);
    }
    EXPECT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED));
    reader.join();

    EXPECT_TRUE(count.closed);
    EXPECT_EQ(row.requests, count.acks);
    EXPECT_EQ(accepted, count.signalsRead);
    EXPECT_TRUE(faults::queueStaysEmpty(300));
    EXPECT_TRUE(tlstest::servesTlsClient(host, materials));
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsHalfClose,
    ::testing::Values(TlsHalfCloseCase { "TcpEndAfterBurst", {}, 30, 0, 0, false },
        TlsHalfCloseCase { "CloseNotifyAfterBurst", {}, 30, 0, 0, true },
        // The end of the stream is read long before the requests behind the full queue.
        TlsHalfCloseCase { "QueueFullByCount", { { "network/max_queued_messages", "50" } }, 120, 0, 0, true },
        // Signals beyond what the system takes wait in the socket's buffer, as ciphertext.
        TlsHalfCloseCase {
            "OutputOverItsBound", { { "network/max_unsent_bytes", "200000" } }, 1, 37, 64 * 1024, true }),
    [](const ::testing::TestParamInfo<TlsHalfCloseCase>& row) { return std::string(row.param.name); });

// The bound counts the ciphertext in the socket: a client that writes but never reads holds the
// host's messages back and is dropped after 12 s of backlog, and the next client is served.
TEST_F(TlsHost, ClientThatNeverReadsIsHeldAtTheBoundAndDropped)
{
    constexpr int kSignalBytes = 64 * 1024;
    constexpr auto kLatestDrop = std::chrono::seconds(40);
    startHost({ { "network/max_unsent_bytes", "1000000" } });
    std::unique_ptr<TlsClient> client = tlstest::connectTls(*host, materials);
    ASSERT_TRUE(client);
    // A client that keeps writing is never silent; it is judged by its backlog alone.
    std::atomic<bool> stopWriting { false };
    std::thread writer([&] {
        for (int i = 0; i < 1000 && !stopWriting.load(); ++i) {
            if (!client->write(requestBurst(1)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int accepted = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLatestDrop;
    while (hvs_get_connection_state(nullptr) == 1 && std::chrono::steady_clock::now() < deadline) {
        if (sendSignals(1, kSignalBytes) == 1) {
            ++accepted;
        } else {
            EXPECT_EQ(HVS_ERR_BACKLOG_FULL, hvs_get_last_error());
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stopWriting = true;
    ::shutdown(client->descriptor(), SHUT_RDWR);
    writer.join();
    EXPECT_EQ(0, hvs_get_connection_state(nullptr)) << "a client that never reads was not dropped";
    EXPECT_GT(refused, 0) << "the bound never refused a message";
    EXPECT_LT(accepted, 200) << "more was accepted than the bound and the system's buffers hold";
    WireNotice notice;
    while (host->nextMessage(&notice, faults::kAnswerMs) && notice.type == HVS_MSG_REQ) {
    }
    EXPECT_EQ(HVS_MSG_BRK, notice.type) << notice;
    EXPECT_EQ(HVS_BRK_SEND_FAILED, notice.errorCode) << notice;
    EXPECT_TRUE(host->waitForLog("WARNING Client does not read: ", faults::kAnswerMs));
    client.reset();
    EXPECT_TRUE(tlstest::servesTlsClient(*host, materials));
}
