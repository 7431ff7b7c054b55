#ifndef TLSSERVED_H
#define TLSSERVED_H

#include <cstdint>
#include <memory>
#include <string>

#include "tlsclient.h"
#include "tlsmaterials.h"

class WireHost;

namespace tlstest {

// A client of `identity` ("client" of the materials' CA by default; empty for none) that has
// finished the TLS handshake and the protocol's, and whose LNK the host has taken. Null on any
// failure, with the reason added to the test.
std::unique_ptr<TlsClient> connectTls(
    WireHost& host, const TlsMaterials& materials, const std::string& identity = "client");

// A fresh TLS client is linked, its request reaches the host and is acknowledged, and its close
// ends the link with the host's BRK: the server still serves.
bool servesTlsClient(WireHost& host, const TlsMaterials& materials, const std::string& identity = "client");

} // namespace tlstest

#endif
