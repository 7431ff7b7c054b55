#ifndef FUZZPEER_H
#define FUZZPEER_H

#include <QByteArray>

#include <cstdint>

#include "hvclient.h"
#include "hvmsg.h"

// Connects and completes the handshake as a well-behaved client, offering the host's versions.
// The server aborts a connection that arrives while it still serves the one before, so a refusal
// is tried again until timeoutMs has passed; a server that never completes the handshake fails
// the fuzzer.
void connectWellBehaved(HvClient* client, uint16_t port, int timeoutMs);

// The encoded line of a message, line feed included.
QByteArray encodedLine(const HvMsg& msg);

#endif
