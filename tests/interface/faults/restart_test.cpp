// The host stops and starts the server a thousand times while a client keeps reconnecting: every
// start listens again, every link is announced and ended exactly once, nothing leaks.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "procstats.h"
#include "wellbehaved.h"
#include "wirefixture.h"

namespace {

constexpr int kCycles = 1000;
constexpr int kEarlySample = 100;
constexpr int kDescriptorSlack = 4;
constexpr long kMemorySlackKiB = 10 * 1024;
constexpr int kReconnectMs = 200;
constexpr int kCycleMs = 5000;

// Connects again whenever its link ends, and keeps one request at a time going while it lasts.
class ReconnectingClient
{
public:
    explicit ReconnectingClient(uint16_t port)
        : clientThread(&ReconnectingClient::run, this, port)
    {
    }
    ~ReconnectingClient()
    {
        stopping = true;
        clientThread.join();
    }

    int links() const { return linkCount; }

private:
    void run(uint16_t port)
    {
        while (!stopping) {
            std::unique_ptr<HvClient> client = faults::connectWithRetry(port, kReconnectMs);
            if (!client)
                continue;
            ++linkCount;
            while (!stopping && exchangeOne(*client)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    static bool exchangeOne(HvClient& client)
    {
        int32_t id = 0;
        return client.sendRequest(HvClientMsg::makeRequest(1, "cycle"), &id) == HvClientStatus::Ok
            && faults::readAckOf(client, id);
    }

    std::atomic<bool> stopping { false };
    std::atomic<int> linkCount { 0 };
    std::thread clientThread;
};

// One link as the host sees it: LNK, at least one request, then (after the stop) its BRK with
// code 0 and nothing else.
::testing::AssertionResult serveOneLinkThenStop()
{
    ::testing::AssertionResult step = faults::takeNotice(HVS_MSG_LNK, 0, kCycleMs);
    if (step)
        step = faults::takeRequest("cycle", kCycleMs);
    hvs_stop();
    if (!step)
        return step;
    WireNotice msg;
    bool taken = false;
    do {
        taken = faults::takeNext(&msg, kCycleMs);
    } while (taken && msg.type == HVS_MSG_REQ);
    if (!taken || msg.type != HVS_MSG_BRK || msg.errorCode != HVS_BRK_STOPPED)
        return ::testing::AssertionFailure() << "expected the BRK of the stop, got " << (taken ? msg : WireNotice());
    return step;
}

} // namespace

TEST(StopStart, ThousandRestartsWithAReconnectingClient)
{
    const int32_t versions[] = { 1 };
    WireHost host;
    ASSERT_TRUE(host.running());
    const int descriptorsBefore = faults::openDescriptorCount();
    long residentEarly = 0;
    {
        ReconnectingClient client(host.port());
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            SCOPED_TRACE(cycle);
            ASSERT_TRUE(serveOneLinkThenStop());
            ASSERT_EQ(0, hvs_get_connection_state(nullptr));
            ASSERT_EQ(0, hvs_start(1, versions));
            if (cycle == kEarlySample)
                residentEarly = faults::residentKiB();
        }
        hvs_stop();
        std::cout << "[ figures  ] " << kCycles << " restarts, " << client.links() << " links" << std::endl;
    }
    // What the client managed after the last stop: at most one more link and its requests.
    for (WireNotice msg; faults::takeNext(&msg, 200);)
        ASSERT_TRUE(msg.type == HVS_MSG_REQ || msg.type == HVS_MSG_LNK || msg.type == HVS_MSG_BRK) << msg;
    const long residentLate = faults::residentKiB();
    const int descriptorsAfter = faults::openDescriptorCount();
    std::cout << "[ figures  ] descriptors " << descriptorsBefore << " -> " << descriptorsAfter << ", VmRSS after "
              << kEarlySample << " restarts " << residentEarly << " KiB, after " << kCycles << " " << residentLate
              << " KiB" << std::endl;
    EXPECT_LE(descriptorsAfter, descriptorsBefore + kDescriptorSlack);
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentLate, residentEarly + kMemorySlackKiB);
    }
    ASSERT_EQ(0, hvs_start(1, versions));
    EXPECT_TRUE(faults::serveWellBehavedClient(host.port()));
}
