#include "wellbehaved.h"

#include <chrono>
#include <thread>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvdeadline.h"

namespace faults {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kExchangeMs = 2000;
constexpr int kServeMs = 5000;
constexpr std::chrono::milliseconds kRetryPause(2);

} // namespace

std::unique_ptr<HvClient> connectWithRetry(uint16_t port, int timeoutMs, int* attempts)
{
    const HvDeadline deadline(timeoutMs);
    // Tried at least once, even with a time-out of 0. The deadline is checked only between
    // attempts, so the last one may run past it.
    do {
        if (attempts)
            ++*attempts;
        auto client = std::make_unique<HvClient>();
        if (client->connectTo("127.0.0.1", port, QByteArray(), kConnectMs) == HvClientStatus::Ok
            && client->handshake({ 1 }, nullptr, kExchangeMs) == HvClientStatus::Ok)
            return client;
        std::this_thread::sleep_for(kRetryPause);
    } while (!deadline.expired());
    return nullptr;
}

::testing::AssertionResult readAckOf(HvClient& client, int32_t reqId, int* others)
{
    // One deadline covers the whole wait, so a stream of keep-alives cannot prolong it.
    const HvDeadline deadline(kAnswerMs);
    for (;;) {
        HvMsg msg;
        const HvClientStatus status = client.readMsg(&msg, deadline.remainingMs());
        if (status != HvClientStatus::Ok)
            return ::testing::AssertionFailure() << "waiting for the ACK of " << reqId << ": "
                                                 << hvClientStatusName(status) << " " << client.errorText().constData();
        if (msg.type() == ACK && msg.reqId() == reqId)
            return ::testing::AssertionSuccess();
        // Without `others`, the ACK of another request falls through to the failure below.
        if (msg.type() == ACK && others)
            ++*others;
        else if (msg.type() != ALI)
            return ::testing::AssertionFailure()
                << "waiting for the ACK of " << reqId << ": got " << msg.toJson().constData();
    }
}

::testing::AssertionResult probe(HvClient& client)
{
    int32_t id = 0;
    if (client.sendRequest(HvClientMsg::makeRequest(1, "probe"), &id) != HvClientStatus::Ok)
        return ::testing::AssertionFailure() << "sending the probe: " << client.errorText().constData();
    const ::testing::AssertionResult acked = readAckOf(client, id);
    if (!acked)
        return acked;
    return takeRequest("probe");
}

::testing::AssertionResult serveWellBehavedClient(uint16_t port, int* attempts)
{
    std::unique_ptr<HvClient> client = connectWithRetry(port, kServeMs, attempts);
    if (!client)
        return ::testing::AssertionFailure() << "no well-behaved client got through the handshake";
    ::testing::AssertionResult step = takeNotice(HVS_MSG_LNK);
    if (step)
        step = probe(*client);
    // Closed even after a failed step; `step` keeps that first failure, and the BRK is then not
    // looked for.
    client->close();
    if (step)
        step = takeNotice(HVS_MSG_BRK, HVS_BRK_DISCONNECTED);
    return step;
}

} // namespace faults
