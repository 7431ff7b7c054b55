// The host calling from eight threads while a client floods: queries from seven threads, message
// calls from one. Nothing may crash, block for good or lose a request.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "wellbehaved.h"
#include "wirefixture.h"
#include "wirereader.h"

namespace {

constexpr int kQueryThreads = 7;
constexpr int kRequests = 5000;
constexpr int kFloodMs = 60000;
// Once its requests are out the client only reads; it must not look silent meanwhile.
constexpr auto kAliveInterval = std::chrono::milliseconds(2000);

struct QueryTally
{
    std::atomic<long> calls { 0 };
    std::atomic<long> oddResults { 0 };
};

// Each thread leads with another of the three queries, so all of them meet every other call.
// The call lock is not fair: threads that call again at once take turns among themselves and
// starve the message thread for many seconds, so each yields between its calls.
void runQueries(int thread, const std::atomic<bool>& stop, QueryTally* tally)
{
    for (long round = thread; !stop; ++round) {
        int32_t result = 0;
        switch (round % 3) {
        case 0:
            result = hvs_msgin_count() < 0 ? -1 : 0;
            break;
        case 1:
            result = hvs_get_connection_state(nullptr) == 1 ? 0 : -1;
            break;
        default:
            result = hvs_msgout_has_undelivered();
            result = result == 0 || result == 1 ? 0 : -1;
            break;
        }
        ++tally->calls;
        if (result != 0)
            ++tally->oddResults;
        std::this_thread::yield();
    }
}

// The one thread of message calls: answers every request and checks it is the next one.
void answerRequests(int* answered, int* failedSends)
{
    while (*answered < kRequests) {
        WireNotice msg;
        if (!faults::takeNext(&msg, faults::kAnswerMs))
            return;
        int32_t err = 0;
        if (msg.type != HVS_MSG_REQ || hvs_msgin_get_param_i32("seq", &err) != *answered || err != 0)
            return;
        hvs_msgout_create_new_response(0, "");
        hvs_msgout_set_param_i32("seq", *answered);
        int32_t id = 0;
        if (hvs_msgout_send(&id) != 0)
            ++*failedSends;
        ++*answered;
    }
}

} // namespace

TEST(HostThreads, QueriesFromSevenThreadsAndMessagesFromOneLoseNothing)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));
    client->setWriteTimeoutMs(kFloodMs);

    std::atomic<bool> stop { false };
    QueryTally tally;
    std::vector<std::thread> queries;
    for (int t = 0; t < kQueryThreads; ++t)
        queries.emplace_back(runQueries, t, std::cref(stop), &tally);

    faults::WireReader reader(client->descriptor(), kRequests, kRequests, kFloodMs);
    std::atomic<int> written { 0 };
    std::atomic<bool> answersRead { false };
    std::thread writer([&] {
        for (int seq = 0; seq < kRequests; ++seq) {
            HvMsg request = HvClientMsg::makeRequest(1, "load");
            request.setParamI32("seq", seq);
            if (client->sendRequest(request) != HvClientStatus::Ok)
                return;
            ++written;
        }
        for (auto lastWrite = std::chrono::steady_clock::now(); !answersRead;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() - lastWrite < kAliveInterval)
                continue;
            client->sendAlive();
            lastWrite = std::chrono::steady_clock::now();
        }
    });

    const auto started = std::chrono::steady_clock::now();
    int answered = 0;
    int failedSends = 0;
    answerRequests(&answered, &failedSends);
    reader.join();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    answersRead = true;
    writer.join();
    stop = true;
    for (std::thread& query : queries)
        query.join();

    std::cout << "[ figures  ] " << answered << " requests answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms while " << kQueryThreads
              << " threads made " << tally.calls << " queries" << std::endl;
    EXPECT_EQ(kRequests, written.load());
    EXPECT_EQ(kRequests, answered) << "the requests did not all arrive once and in order";
    EXPECT_EQ(0, failedSends);
    EXPECT_EQ(kRequests, reader.acks());
    EXPECT_EQ(kRequests, reader.responses());
    EXPECT_TRUE(reader.failure().isEmpty()) << reader.failure().constData();
    EXPECT_EQ(0, tally.oddResults.load());
    EXPECT_GT(tally.calls.load(), 0);
    EXPECT_TRUE(faults::queueStaysEmpty(200));
}
