// Answers that the host sends while more requests wait in the queue may be held back, so that
// the answers to a burst leave together; whatever the host does next, they do not wait long.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "halvo_server.h"
#include "msgwire.h"
#include "queuedrequests.h"
#include "wirefixture.h"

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

// The ACK of a request waits for the host's answer only while the host is quick: a client that
// is connected with nothing queued sends requests one at a time.
class AckHold : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.running());
        client = host.connectClient({ 1 });
        ASSERT_NE(nullptr, client);
    }

    WireHost host;
    std::unique_ptr<HvClient> client;
};

// The write system calls that the library's worker thread has made, or -1 where the system does
// not count them per thread.
long long workerWrites()
{
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + tid + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "halvo-worker")
            continue;
        QFile io(tasks + '/' + tid + "/io");
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("syscw:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return -1;
    }
    return -1;
}

TEST_F(AckHold, AckAndTheAnswerOfAQuickHostLeaveInOneWrite)
{
    // A host late past the hold now and then costs one write more: the bound leaves room for a
    // loaded machine, and a server that never holds makes two writes each time.
    constexpr int kRequests = 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The hold is a matter of microseconds, which an instrumented host does not keep.
    GTEST_SKIP() << "a host under a sanitizer answers later than the hold";
#endif
    const long long before = workerWrites();
    if (before < 0)
        GTEST_SKIP() << "the system does not count a thread's writes";
    // Woken by the request, as a host waiting for its next message is.
    std::thread answerer([] {
        for (int i = 0; i < kRequests && hvs_msgin_wait(kTimeoutMs) > 0 && hvs_msgin_get_next() == 0
             && hvs_msgin_type() == HVS_MSG_REQ && hvs_msgout_create_new_response(0, "") == 0
             && hvs_msgout_send(nullptr) == 0;
             ++i) {
        }
    });
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        // Long enough that the host has stopped watching for a message and sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int32_t id = 0;
        ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(HvClientMsg::makeRequest(1, "ping"), &id));
        ASSERT_TRUE(msgwire::readAck(*client, id)) << "the ACK first, as ever";
        answered += readResponse(*client, id, kTimeoutMs) ? 1 : 0;
    }
    answerer.join();
    const long long writes = workerWrites() - before;
    EXPECT_EQ(kRequests, answered);
    EXPECT_LE(writes, kRequests + kRequests / 2) << "ACK and answer left apart";
}

TEST_F(AckHold, AckOfARequestTheHostDoesNotTakeLeavesAlone)
{
    int32_t id = 0;
    ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(HvClientMsg::makeRequest(1, "ping"), &id));
    HvMsg msg;
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &msg, nullptr, kPromptMs))
        << "the ACK waited for an answer that did not come";
    EXPECT_EQ(ACK, msg.type());
    EXPECT_EQ(id, msg.reqId());
}

} // namespace
