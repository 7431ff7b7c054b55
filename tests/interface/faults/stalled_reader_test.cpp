// A client that stops reading while the host keeps sending: the server's writes back up, but
// the time limits still end the link, with one notice, and the next client is admitted.
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <string>

#include "halvo_server.h"
#include "hostqueue.h"
#include "wellbehaved.h"
#include "wirefixture.h"

namespace {

constexpr int kLargeMessages = 32;
constexpr int kLargeMessageBytes = 1024 * 1024;
// The receive limit is 12 s, noticed at the first supervision tick after it.
constexpr auto kEarliestEnd = std::chrono::milliseconds(11500);
constexpr int kLatestEndMs = 16000;
constexpr int kQuietMs = 1500;

int32_t sendLargeSignal(int seq, const std::string& payload)
{
    hvs_msgout_create_new_signal(1, "bulk");
    hvs_msgout_set_param_i32("seq", seq);
    hvs_msgout_set_param_utf8_string("s", payload.data(), int32_t(payload.size()));
    int32_t id = 0;
    return hvs_msgout_send(&id);
}

} // namespace

TEST(StalledReader, TimeLimitsEndTheLinkOnceAndTheNextClientIsAdmitted)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> stalled = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));
    const auto linked = std::chrono::steady_clock::now();

    const std::string payload(kLargeMessageBytes, 'z');
    for (int seq = 0; seq < kLargeMessages; ++seq)
        ASSERT_EQ(0, sendLargeSignal(seq, payload)) << "message " << seq;

    WireNotice end;
    ASSERT_TRUE(faults::takeNext(&end, kLatestEndMs)) << "the stalled link was not ended";
    const auto ended = std::chrono::steady_clock::now() - linked;
    std::cout << "[ figures  ] stalled link ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms with " << end
              << std::endl;
    EXPECT_EQ(HVS_MSG_BRK, end.type) << end;
    EXPECT_EQ(HVS_BRK_SILENCE, end.errorCode) << end;
    EXPECT_GE(ended, kEarliestEnd);
    EXPECT_EQ(0, hvs_get_connection_state(nullptr));
    EXPECT_TRUE(faults::queueStaysEmpty(kQuietMs));

    EXPECT_TRUE(faults::serveWellBehavedClient(host.port()));
    // Admitting the next client discards what was still waiting for the stalled one.
    HvClientStatus status = HvClientStatus::Ok;
    QByteArray line;
    for (int lines = 0; status == HvClientStatus::Ok && lines <= kLargeMessages + 2; ++lines)
        status = stalled->readLine(&line, faults::kAnswerMs);
    EXPECT_EQ(HvClientStatus::Closed, status);
}
