// An orderly stop loses nothing already handed to the server: messages still buffered when the
// host stops must reach the client before the connection closes.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvmsg.h"
#include "wellbehaved.h"
#include "wirefixture.h"
#include "wirereader.h"

namespace {

constexpr int kSignals = 10000;
// Large enough that most of the signals are still in the server's buffers at the stop: the
// client reads only after it.
constexpr int kPaddingBytes = 2048;
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(HvClient::kDefaultKeepAliveIntervalMs);

constexpr int kLargeSignalBytes = 22 * 1024 * 1024;
// The reader starts late, so that the clean-up begins while most of the large signal is unsent.
constexpr auto kReaderDelay = std::chrono::milliseconds(300);
constexpr int kReaderTimeoutMs = 20000;

// The names of the SIGs that the server wrote on `fd` until it closed.
std::vector<std::string> readSignalNamesUntilClosed(int fd)
{
    std::this_thread::sleep_for(kReaderDelay);
    std::vector<std::string> names;
    faults::readMessagesUntil(
        fd, kReaderTimeoutMs,
        [&](const HvMsg& msg) {
            if (msg.type() == SIG)
                names.push_back(msg.name().toStdString());
        },
        [] { return false; });
    return names;
}

} // namespace

TEST(ShutdownFlush, CleanupDeliversALargeSignalAndTheOneBehindItAsStopDoes)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));

    const std::string payload(kLargeSignalBytes, 'L');
    ASSERT_EQ(0, hvs_msgout_create_new_signal(1, "large"));
    hvs_msgout_set_param_utf8_string("s", payload.data(), int32_t(payload.size()));
    ASSERT_EQ(0, hvs_msgout_send(nullptr));
    ASSERT_EQ(0, hvs_msgout_create_new_signal(1, "small"));
    ASSERT_EQ(0, hvs_msgout_send(nullptr));

    std::vector<std::string> names;
    std::thread reader([&] { names = readSignalNamesUntilClosed(client->descriptor()); });
    hvs_cleanup();
    reader.join();
    EXPECT_EQ(std::vector<std::string>({ "large", "small" }), names);
}

TEST(ShutdownFlush, EverySignalSentBeforeTheStopReachesTheClient)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));

    const std::string padding(kPaddingBytes, 'f');
    // On a slow machine the sending outlasts the 12 s receive limit: the client, which reads only
    // after the stop, still keeps the link alive as any client does.
    auto lastAlive = std::chrono::steady_clock::now();
    for (int seq = 0; seq < kSignals; ++seq) {
        ASSERT_EQ(0, hvs_msgout_create_new_signal(1, "tick"));
        hvs_msgout_set_param_i32("seq", seq);
        hvs_msgout_set_param_utf8_string("pad", padding.data(), int32_t(padding.size()));
        int32_t id = 0;
        ASSERT_EQ(0, hvs_msgout_send(&id)) << "signal " << seq << ", error " << hvs_get_last_error();
        if (std::chrono::steady_clock::now() - lastAlive >= kKeepAliveInterval) {
            ASSERT_EQ(HvClientStatus::Ok, client->sendAlive()) << client->errorText().constData();
            lastAlive = std::chrono::steady_clock::now();
        }
    }
    hvs_stop();
    EXPECT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_STOPPED));

    int received = 0;
    HvClientStatus status = HvClientStatus::Ok;
    while (status == HvClientStatus::Ok) {
        HvMsg msg;
        status = client->readMsg(&msg, faults::kAnswerMs);
        if (status != HvClientStatus::Ok || msg.type() == ALI)
            continue;
        ASSERT_EQ(SIG, msg.type()) << msg.toJson().constData();
        int32_t err = 0;
        ASSERT_EQ(received, msg.getParamI32("seq", &err)) << "signals lost or out of order";
        ++received;
    }
    EXPECT_EQ(HvClientStatus::Closed, status) << client->errorText().constData();
    EXPECT_EQ(kSignals, received);
}
