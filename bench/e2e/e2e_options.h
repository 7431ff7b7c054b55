#ifndef E2E_OPTIONS_H
#define E2E_OPTIONS_H

#include <cstdint>
#include <string>

struct E2eOptions
{
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // rtt: one request at a time; pipe: `window` requests outstanding.
    bool pipe = false;
    int requests = 20000;
    int window = 64;
    int payloadBytes = 64;
    // The payload travels as the BIN parameter "b" instead of the STR parameter "s".
    bool binary = false;
    // The whole run gives up after this.
    int timeoutSeconds = 60;
    // TLS (e2e_fast_client only): the CA that verifies the server, and a client certificate.
    std::string tlsCaFile;
    std::string tlsCertificateFile;
    std::string tlsPrivateKeyFile;
    // Above 0 (e2e_fast_client only): this many connections, each through its handshakes and
    // closed, timed instead of a run of requests.
    int handshakes = 0;
};

// False, with a message on stderr naming `program`, for unknown or malformed options, and for a
// client certificate without its key or without a CA.
bool parseE2eOptions(int argc, char** argv, const char* program, E2eOptions* options);

#endif
