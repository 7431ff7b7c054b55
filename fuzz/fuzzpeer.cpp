/*
 * Gives the fuzz targets a client that is past the handshake, and the wire form of a message.
 * Connecting and handshaking form one attempt, repeated as a whole while the status allows it and
 * time remains. Failure aborts the fuzzer instead of returning.
 */
#include "fuzzpeer.h"

#include <chrono>
#include <thread>

#include "fuzzcheck.h"
#include "fuzzhost.h"
#include "hvdeadline.h"
#include "hvwire.h"

namespace {

constexpr std::chrono::milliseconds kRetryPause { 2 };
constexpr int kExchangeTimeoutMs = 2000;

// Any other status, a timeout included, ends the attempts at once.
bool mayRetry(HvClientStatus status)
{
    return status == HvClientStatus::Refused || status == HvClientStatus::Closed;
}

} // namespace

void connectWellBehaved(HvClient* client, uint16_t port, int timeoutMs)
{
    const QList<int32_t> offered = FuzzHost::versions();
    const QVector<int32_t> versions(offered.begin(), offered.end());
    const HvDeadline deadline(timeoutMs);
    HvClientStatus status = HvClientStatus::Timeout;
    int failedExchange = 0;
    do {
        status = client->connectTo("127.0.0.1", port, QByteArray(), kExchangeTimeoutMs);
        int32_t agreed = 0;
        if (status == HvClientStatus::Ok)
            status = client->handshake(versions, &agreed, kExchangeTimeoutMs, &failedExchange);
        if (status == HvClientStatus::Ok) {
            // Both sides offer the same ascending list, so the last entry is the largest in
            // common.
            FUZZ_REQUIRE(agreed == offered.back(), "agreed on version " + QByteArray::number(agreed));
            return;
        }
        client->abort();
        // The deadline is checked only after an attempt, so at least one is made.
        std::this_thread::sleep_for(kRetryPause);
    } while (mayRetry(status) && !deadline.expired());
    FUZZ_REQUIRE(status == HvClientStatus::Ok,
        "a well-behaved client could not connect: " + QByteArray(hvClientStatusName(status)) + " in exchange "
            + QByteArray::number(failedExchange) + ": " + client->errorText());
}

QByteArray encodedLine(const HvMsg& msg)
{
    return HvWire::encodeMessageLine(msg.toJson()) + '\n';
}
