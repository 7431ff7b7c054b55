#ifndef HVCLIENTTLS_H
#define HVCLIENTTLS_H

#include <QByteArray>

#include <memory>

struct ssl_ctx_st;
struct ssl_st;

// How the client secures its connections. Without a CA and without a fingerprint: plain TCP.
// TLS 1.2 is the lowest version offered.
struct HvClientTlsConfig
{
    // PEM file of the CAs that the server's certificate must chain to; the certificate must
    // also name the host connected to (its DNS name, or its address when the host is numeric).
    QByteArray caFile;
    // SHA-256 of the server's certificate as hex digits (colons and case ignored): with a CA,
    // an extra check; alone, the only one (pinning, no chain or name checked).
    QByteArray fingerprint;
    // PEM files of the certificate (chain) and key shown to a server that asks; both or neither.
    QByteArray certificateFile;
    QByteArray privateKeyFile;

    bool enabled() const { return !caFile.isEmpty() || !fingerprint.isEmpty(); }
};

// The settings loaded once, shared by every connection made with them.
class HvClientTlsContext
{
public:
    // Null with the reason in *error when a file cannot be loaded, the key does not match the
    // certificate or the fingerprint is not 64 hex digits.
    static std::shared_ptr<const HvClientTlsContext> load(const HvClientTlsConfig& config, QByteArray* error);
    HvClientTlsContext(const HvClientTlsContext&) = delete;
    HvClientTlsContext& operator=(const HvClientTlsContext&) = delete;
    ~HvClientTlsContext();

    ssl_ctx_st* handle() const { return ctx; }
    bool verifiesChain() const { return verifyChain; }
    // The SHA-256 the server's certificate must have; empty for any.
    const QByteArray& pinnedDigest() const { return pin; }

private:
    HvClientTlsContext() = default;

    ssl_ctx_st* ctx = nullptr;
    bool verifyChain = false;
    QByteArray pin;
};

// One TLS session over a connected non-blocking socket. Every call does what it can without
// blocking and says what it waits for; the caller polls the socket.
class HvClientTlsStream
{
public:
    enum class Io { Done, WantRead, WantWrite, Closed, Failed };

    // Null with the reason in *error.
    static std::unique_ptr<HvClientTlsStream> open(
        std::shared_ptr<const HvClientTlsContext> context, int fd, const QByteArray& host, QByteArray* error);
    HvClientTlsStream(const HvClientTlsStream&) = delete;
    HvClientTlsStream& operator=(const HvClientTlsStream&) = delete;
    ~HvClientTlsStream();

    // Done once the handshake is over and the server's certificate accepted.
    Io handshake();
    Io read(char* data, int size, int* received);
    Io write(const char* data, int size, int* sent);
    // Decrypted bytes held that the socket no longer shows as readable.
    bool hasPending() const;
    // Sends close_notify if the socket takes it at once.
    void shutdown();
    // Why the last call failed.
    QByteArray errorText() const { return lastErrorText; }

private:
    explicit HvClientTlsStream(std::shared_ptr<const HvClientTlsContext> context);
    Io outcome(int rc, const char* what);
    bool pinMatches();

    std::shared_ptr<const HvClientTlsContext> context;
    ssl_st* ssl = nullptr;
    QByteArray lastErrorText;
};

#endif
