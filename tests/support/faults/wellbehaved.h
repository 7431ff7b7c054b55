#ifndef WELLBEHAVED_H
#define WELLBEHAVED_H

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>

#include "hvclient.h"

namespace faults {

// A client on 127.0.0.1 that has completed the handshake (offering version 1). The server may
// still be busy with the connection before, or be stopped: attempts are repeated until
// `timeoutMs` has passed. *attempts (optional) counts the connections tried. Null on time-out.
std::unique_ptr<HvClient> connectWithRetry(uint16_t port, int timeoutMs, int* attempts = nullptr);

// Reads messages, skipping keep-alives, until the ACK of request `reqId`; *others (optional)
// counts the ACKs of other requests met on the way.
::testing::AssertionResult readAckOf(HvClient& client, int32_t reqId, int* others = nullptr);

// Sends a request named "probe" and checks that it is acknowledged and reaches the host.
::testing::AssertionResult probe(HvClient& client);

// The proof that the server still serves: a fresh client connects, completes the handshake,
// the host sees its LNK, one request is acknowledged and seen by the host, the client closes
// and the host sees exactly that connection's BRK (code 1).
::testing::AssertionResult serveWellBehavedClient(uint16_t port, int* attempts = nullptr);

} // namespace faults

#endif
