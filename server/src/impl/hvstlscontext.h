#ifndef HVSTLSCONTEXT_H
#define HVSTLSCONTEXT_H

#include <QByteArray>

#include <array>
#include <memory>
#include <vector>

struct ssl_ctx_st;
struct x509_st;

class HvTlsSession;

// The server's TLS settings made ready for connections: its certificate and key, the CA that a
// client's certificate must chain to and the fingerprints it must be one of, each optional.
class HvTlsContext
{
public:
    using Fingerprint = std::array<unsigned char, 32>;

    // Takes ownership of `context`, configured but without a verification rule yet.
    HvTlsContext(ssl_ctx_st* context, bool clientCa, std::vector<Fingerprint> pins);
    ~HvTlsContext();
    HvTlsContext(const HvTlsContext&) = delete;
    HvTlsContext& operator=(const HvTlsContext&) = delete;

    // A session for one connection; null when OpenSSL has no memory for it.
    std::unique_ptr<HvTlsSession> newSession() const;

    bool hasClientCa() const { return clientCa; }
    bool hasPins() const { return !pins.empty(); }
    bool isPinned(x509_st* certificate) const;
    static QByteArray fingerprintText(x509_st* certificate);

private:
    ssl_ctx_st* const context;
    const bool clientCa;
    const std::vector<Fingerprint> pins;
};

#endif
