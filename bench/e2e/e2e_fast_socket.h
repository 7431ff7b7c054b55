#ifndef E2E_FAST_SOCKET_H
#define E2E_FAST_SOCKET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <openssl/types.h>
#include <string>
#include <string_view>
#include <vector>

// One TCP connection of the fast load client, in plaintext or TLS: writes that never block, reads
// that wait at most a given time, and the lines read handed out in place.
class E2eFastSocket
{
public:
    enum class Status { Ok, TimedOut, Closed, Failed };

    E2eFastSocket() = default;
    E2eFastSocket(const E2eFastSocket&) = delete;
    E2eFastSocket& operator=(const E2eFastSocket&) = delete;
    ~E2eFastSocket();

    // A numeric IPv4 or IPv6 address; Nagle's algorithm off, as the library's client has it.
    bool connectTo(const std::string& host, uint16_t port);
    // The TLS handshake over the connection made, done by `until`; the server's certificate must
    // name `host`. Every read and write after it goes through TLS.
    bool startTls(SSL_CTX* context, const std::string& host, std::chrono::steady_clock::time_point until);
    // Writes what the socket takes of `out` from `*written` on, moving `*written` on.
    bool writeSome(const std::string& out, std::size_t* written);
    // Waits up to 100 ms for bytes (or, with `wantWrite`, for room to write), then reads what has
    // arrived. Ok also when only room to write came; the caller keeps its own deadline.
    Status readSome(bool wantWrite);
    // The next complete line without its line feed; valid until the next readSome.
    bool nextLine(std::string_view* line);
    // The TLS version, cipher and key exchange group agreed, as "tls_version=V tls_cipher=C
    // tls_group=G"; empty in plaintext.
    std::string tlsParameters() const;
    // Bytes held that are not handed out: once nextLine is false, the incomplete line.
    std::size_t pending() const { return end - begin; }
    // Why the last call failed.
    const std::string& errorText() const { return error; }

private:
    bool failed(const char* what);
    bool tlsFailed(const char* what, int result);
    Status readTls(bool wantWrite);
    bool writeTls(const std::string& out, std::size_t* written);
    bool waitFor(short events, std::chrono::steady_clock::time_point until);
    void makeRoom();

    int fd = -1;
    SSL* ssl = nullptr;
    std::vector<char> buffer;
    std::size_t begin = 0; // first byte not yet handed out
    std::size_t scanned = 0; // no line feed lies in [begin, scanned)
    std::size_t end = 0;
    std::string error;
};

#endif
