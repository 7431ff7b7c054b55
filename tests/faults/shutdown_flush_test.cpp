// An orderly stop loses nothing already handed to the server: messages still buffered when the
// host stops must reach the client before the connection closes.
#include "hostqueue.h"
#include "wellbehaved.h"
#include "wirefixture.h"

#include "halvo_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kSignals = 10000;
// Large enough that most of the signals are still in the server's buffers at the stop: the
// client reads only after it.
constexpr int kPaddingBytes = 2048;

} // namespace

TEST(ShutdownFlush, EverySignalSentBeforeTheStopReachesTheClient)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));

    const std::string padding(kPaddingBytes, 'f');
    for (int seq = 0; seq < kSignals; ++seq) {
        ASSERT_EQ(0, hvs_msgout_create_new_signal(1, "tick"));
        hvs_msgout_set_param_i32("seq", seq);
        hvs_msgout_set_param_utf8_string("pad", padding.data(), int32_t(padding.size()));
        int32_t id = 0;
        ASSERT_EQ(0, hvs_msgout_send(&id)) << "signal " << seq;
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
