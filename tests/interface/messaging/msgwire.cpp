#include "msgwire.h"

#include <chrono>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"

namespace msgwire {

HvMsg request(int32_t id, int32_t version, const QByteArray& name)
{
    HvMsg req = HvClientMsg::makeRequest(version, name);
    req.setId(id);
    return req;
}

QByteArray line(const HvMsg& msg)
{
    return HvWire::encodeMessageLine(msg.toJson()) + '\n';
}

QByteArray ackJson(const HvMsg& req)
{
    HvMsg ack;
    ack.makeAck(req, 0, QByteArray());
    return ack.toJson();
}

// The timeout applies to each read, not to the whole call: every ALI that arrives starts it
// afresh, so the total wait can exceed timeoutMs.
HvClientStatus readSkippingAlive(HvClient& client, HvMsg* msg, QByteArray* json, int timeoutMs)
{
    for (;;) {
        const HvClientStatus status = client.readMsg(msg, timeoutMs, json);
        if (status != HvClientStatus::Ok || msg->type() != ALI)
            return status;
    }
}

// Takes exactly one message other than ALI off the connection, even when it is not the expected
// ACK and the result is false.
bool readAck(HvClient& client, int32_t reqId)
{
    HvMsg ack;
    return readSkippingAlive(client, &ack) == HvClientStatus::Ok && ack.type() == ACK && ack.reqId() == reqId;
}

bool queueRequests(HvClient& client, int count)
{
    QByteArray lines;
    // Ids are odd and rising: a count of 3 sends 1, 3 and 5. All lines go out in one write, and
    // the ACKs must then come back in that order.
    for (int i = 0; i < count; ++i)
        lines += line(request(2 * i + 1, 1, "ping"));
    if (client.writeRaw(lines) != HvClientStatus::Ok)
        return false;
    for (int i = 0; i < count; ++i) {
        if (!readAck(client, 2 * i + 1))
            return false;
    }
    return true;
}

bool roundTrip(HvClient& client, int32_t version, const QByteArray& name)
{
    int32_t id = 0;
    return client.sendRequest(HvClientMsg::makeRequest(version, name), &id) == HvClientStatus::Ok
        && readAck(client, id);
}

int32_t sendSignal(int32_t version, const char* name, int32_t* id)
{
    if (hvs_msgout_create_new_signal(version, name) != 0)
        return -1;
    return hvs_msgout_send(id);
}

bool waitForUndelivered(int32_t expected, int timeoutMs)
{
    return hvtest::waitUntil([&] { return hvs_msgout_has_undelivered() == expected; },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(1));
}

bool waitForConnectionState(int32_t expected, int timeoutMs)
{
    return hvtest::waitUntil([&] { return hvs_get_connection_state(nullptr) == expected; },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(1));
}

// Messages of other types are fetched and dropped on the way, while the match stays current for
// the hvs_msgin getters. A timeout of 0 returns false without looking at the queue.
bool nextOfType(int32_t type, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (hvs_msgin_count() > 0 && hvs_msgin_get_next() == 0 && hvs_msgin_type() == type)
            return true;
        if (hvs_msgin_count() == 0)
            hvtest::waitUntil(
                [] { return hvs_msgin_count() > 0; }, std::chrono::milliseconds(10), std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace msgwire
