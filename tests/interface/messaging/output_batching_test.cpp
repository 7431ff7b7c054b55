// Answers that the host sends while more requests wait in the queue may be held back, so that
// the answers to a burst leave together; whatever the host does next, they do not wait long.
#include "msgwire.h"
#include "wirefixture.h"

#include "halvo_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using msgwire::kTimeoutMs;

// A held answer arrives well within this, on a loaded machine too; it is shorter than the
// server's supervision tick, which must not be what lets it go.
constexpr int kPromptMs = 300;

// Sends `count` requests in one write and reads their ACKs: they are then all queued.
bool queueRequests(HvClient& client, int count)
{
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += msgwire::line(msgwire::request(2 * i + 1, 1, "ping"));
    if (client.writeRaw(lines) != HvClientStatus::Ok)
        return false;
    for (int i = 0; i < count; ++i) {
        if (!msgwire::readAck(client, 2 * i + 1))
            return false;
    }
    return true;
}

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

class OutputBatching : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.running());
        client = host.connectClient({ 1 });
        ASSERT_NE(nullptr, client);
        ASSERT_TRUE(queueRequests(*client, 3));
    }

    WireHost host;
    std::unique_ptr<HvClient> client;
};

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
