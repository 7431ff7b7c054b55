// The server's receive path after a real handshake. The input reaches the server as it stands
// (first byte odd) or, one encoded line per input line, as payloads (first byte even); a known
// request follows it. The server must acknowledge and queue exactly the requests that the
// protocol accepts, in order, and then either acknowledge the known request or drop the
// connection where a line breaks the rules. Either way it must serve the next connection.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "fuzzhost.h"
#include "fuzzjudge.h"
#include "fuzzpeer.h"
#include "halvo_server.h"
#include "hvdeadline.h"
#include "hvwire.h"
#include "msgcheck.h"
#include "wirereference.h"

namespace {

constexpr int32_t kProbeId = 2147480001;
constexpr const char* kProbeName = "fuzz-probe-5c1e";
constexpr int kConnectTimeoutMs = 7000;
constexpr int kOutcomeTimeoutMs = 3000;
constexpr int kReadSliceMs = 20;
constexpr int kLinksDownTimeoutMs = 3000;

HvMsg probeRequest(int32_t version)
{
    HvMsg probe;
    probe.fromJson("{\"qiv\":\"2.0\",\"type\":\"REQ\",\"ver\":" + QByteArray::number(version)
        + ",\"id\":" + QByteArray::number(kProbeId) + ",\"name\":\"" + kProbeName + "\"}");
    return probe;
}

// What the client writes ahead of the known request; every line ends with a line feed.
QByteArray wireBytes(const uint8_t* data, size_t size)
{
    if (size == 0)
        return QByteArray();
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] & 1)
        return input + '\n';
    QByteArray tail;
    QList<QByteArray> lines = completeLines(input, &tail);
    lines.append(tail);
    QByteArray wire;
    for (const QByteArray& line : lines)
        wire += HvWire::toBase64Url(line) + '\n';
    return wire;
}

struct Expected
{
    QList<HvMsg> acked; // requests to acknowledge and queue, in order
    bool closes = false; // a line drops the connection before the known request is read
};

Expected expectedOutcome(const QByteArray& wire, int32_t agreedVersion)
{
    Expected expected;
    QByteArray rest;
    for (const QByteArray& line : completeLines(wire, &rest)) {
        HvMsg msg;
        const Reaction reaction = judgeMessageLine(line, agreedVersion, &msg);
        if (reaction == Reaction::Close) {
            expected.closes = true;
            return expected;
        }
        if (reaction == Reaction::Answer)
            expected.acked.append(msg);
    }
    return expected;
}

struct Observed
{
    QList<HvMsg> acks; // ACKs before the known request's
    bool probeAcked = false;
    bool closed = false;
};

bool isProbeAck(const HvMsg& msg)
{
    return msg.reqId() == kProbeId && msg.name() == kProbeName;
}

// Reads until the known request's ACK or the end of the connection, fetching the host's queue in
// between so that a full queue does not hold the server up.
Observed observe(HvClient* client, std::vector<HostMsg>* fetched)
{
    Observed observed;
    const HvDeadline deadline(kOutcomeTimeoutMs);
    while (!deadline.expired()) {
        HvMsg msg;
        const HvClientStatus status = client->readMsg(&msg, kReadSliceMs);
        if (status == HvClientStatus::Timeout) {
            FuzzHost::instance().fetchAll(fetched);
            continue;
        }
        if (status == HvClientStatus::Closed) {
            observed.closed = true;
            return observed;
        }
        FUZZ_REQUIRE(status == HvClientStatus::Ok,
            "the server wrote something else than a message: " + QByteArray(hvClientStatusName(status)) + ": "
                + client->errorText());
        if (msg.type() == ALI)
            continue;
        FUZZ_REQUIRE(msg.type() == ACK, "unexpected message from the server: " + printable(msg.toJson()));
        if (isProbeAck(msg)) {
            observed.probeAcked = true;
            return observed;
        }
        observed.acks.append(msg);
    }
    return observed;
}

// The host sees the link come up, exactly the acknowledged requests, and the link go down.
void checkQueue(const Observed& observed, const std::vector<HostMsg>& fetched)
{
    FUZZ_REQUIRE(fetched.size() >= 2 && fetched.front().type == HVS_MSG_LNK && fetched.back().type == HVS_MSG_BRK,
        "queue of " + QByteArray::number(int(fetched.size())) + " messages");
    FUZZ_REQUIRE(fetched.front().version == FuzzHost::versions().back(), "LNK version");
    const int32_t expectedCode = observed.closed ? HVS_BRK_RECEIVE_FAILED : HVS_BRK_DISCONNECTED;
    FUZZ_REQUIRE(fetched.back().errCode == expectedCode, "BRK code " + QByteArray::number(fetched.back().errCode));
    const int requests = int(fetched.size()) - 2;
    FUZZ_REQUIRE(requests == observed.acks.size() + (observed.probeAcked ? 1 : 0),
        QByteArray::number(requests) + " requests queued, " + QByteArray::number(observed.acks.size())
            + " acknowledged");
    for (int i = 0; i < observed.acks.size(); ++i) {
        const HostMsg& queued = fetched[std::size_t(i) + 1];
        FUZZ_REQUIRE(queued.type == HVS_MSG_REQ && queued.id == observed.acks[i].reqId()
                && queued.name == observed.acks[i].name(),
            "queued request " + QByteArray::number(i) + " is not the one acknowledged");
    }
    FUZZ_REQUIRE(!observed.probeAcked || fetched[fetched.size() - 2].id == kProbeId, "known request not queued last");
}

void checkOutcome(const Expected& expected, const Observed& observed)
{
    FUZZ_REQUIRE(observed.closed || observed.probeAcked,
        "neither the known request's ACK nor a close within " + QByteArray::number(kOutcomeTimeoutMs) + " ms");
    FUZZ_REQUIRE(observed.closed == expected.closes,
        observed.closed ? QByteArray("the server dropped a valid connection")
                        : QByteArray("the server accepted a line that breaks the rules"));
    FUZZ_REQUIRE(observed.acks.size() == expected.acked.size(),
        QByteArray::number(observed.acks.size()) + " ACKs for " + QByteArray::number(expected.acked.size())
            + " acceptable requests");
    for (int i = 0; i < expected.acked.size(); ++i) {
        HvMsg ack;
        ack.makeAck(expected.acked[i], 0, QByteArray());
        FUZZ_REQUIRE(sameMsg(observed.acks[i], ack),
            printable(observed.acks[i].toJson()) + " instead of " + printable(ack.toJson()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzHost& host = FuzzHost::instance();
    std::vector<HostMsg> fetched;
    HvClient client;
    connectWellBehaved(&client, host.port(), kConnectTimeoutMs);
    const QByteArray wire = wireBytes(data, size);
    const Expected expected = expectedOutcome(wire, client.agreedVersion());
    // A server that drops the connection early may reset it under the write: the reads tell.
    client.writeRaw(wire + encodedLine(probeRequest(client.agreedVersion())));
    const Observed observed = observe(&client, &fetched);
    client.abort();
    FUZZ_REQUIRE(host.awaitLinksDown(&fetched, kLinksDownTimeoutMs, true), "no BRK notice after the connection ended");
    checkOutcome(expected, observed);
    checkQueue(observed, fetched);
    return 0;
}
