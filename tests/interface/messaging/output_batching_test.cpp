// Answers that the host sends while more requests wait in the queue may be held back, so that
// the answers to a burst leave together; whatever the host does next, they do not wait long.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "halvo_server.h"
#include "msgwire.h"
#include "queuedrequests.h"

namespace {

using msgwire::kTimeoutMs;

// A held answer arrives well within this, on a loaded machine too; it is shorter than the
// server's supervision tick, which must not be what lets it go.
constexpr int kPromptMs = 300;

bool answerNextRequest()
{
    return msgwire::nextOfType(HVS_MSG_REQ) && hvs_msgout_create_new_response(0, "") == 0
        && hvs_msgout_send(nullptr) == 0;
}

bool readResponse(HvClient& client, int32_t reqId, int timeoutMs)
{
    HvMsg msg;
    return msgwire::readSkippingAlive(client, &msg, nullptr, timeoutMs) == HvClientStatus::Ok && msg.type() == RES
        && msg.reqId() == reqId;
}

using OutputBatching = QueuedRequestsTest;

TEST_F(OutputBatching, HeldAnswerLeavesWhenTheHostFallsIdle)
{
    ASSERT_TRUE(answerNextRequest()) << "two requests stay queued behind this answer";
    EXPECT_TRUE(readResponse(*client, 1, kPromptMs));
}

TEST_F(OutputBatching, HeldAnswerLeavesWhileTheHostPollsWithoutFetching)
{
    // The polling starts before the answer, so the server never falls idle after it.
    std::atomic<bool> answered { false };
    std::atomic<bool> polling { false };
    std::thread poller([&answered, &polling] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (!answered && std::chrono::steady_clock::now() < end) {
            hvs_msgin_count();
            polling = true;
        }
        polling = true;
    });
    while (!polling)
        std::this_thread::yield();
    EXPECT_TRUE(answerNextRequest());
    EXPECT_TRUE(readResponse(*client, 1, kPromptMs));
    answered = true;
    poller.join();
}

TEST_F(OutputBatching, AnswersToABurstFollowTheirAcksInOrder)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(answerNextRequest());
    for (int32_t reqId : { 1, 3, 5 })
        EXPECT_TRUE(readResponse(*client, reqId, kPromptMs)) << reqId;
}

} // namespace
