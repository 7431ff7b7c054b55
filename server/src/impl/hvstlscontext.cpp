// The server's TLS context: one per configuration, a session from it for each admitted client.
#include "hvstlscontext.h"

#include <algorithm>
#include <new>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <utility>

#include "hvstlssession.h"

namespace {

// Without a CA a pinned certificate is trusted by its fingerprint alone, so a chain that cannot
// be built (a self-signed client, say) is no reason to refuse it; its dates still are.
bool isChainError(int error)
{
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// OpenSSL calls this for the certificates of the client's chain, and a return of 0 fails the
// handshake. The session is reached through the SSL's app data; without one there are no settings
// to judge by, so the client is refused.
int verifyClient(int preverified, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = ssl == nullptr ? nullptr : static_cast<HvTlsSession*>(SSL_get_app_data(ssl));
    if (session == nullptr) {
        return 0;
    }
    const HvTlsContext& context = session->settings();
    const int error = X509_STORE_CTX_get_error(store);
    if (preverified == 0) {
        // With a CA every error is final. Without one only the chain errors are waived, so an
        // expired certificate still fails here.
        if (context.hasClientCa() || !isChainError(error)) {
            session->noteVerifyFailure(X509_verify_cert_error_string(error));
            return 0;
        }
        // Returning 1 alone would leave the waived error as the connection's verify result.
        X509_STORE_CTX_set_error(store, X509_V_OK);
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // Depth 0 is the client's own certificate; its issuers need no pin. Without a CA this callback
    // is installed only when there are pins, so a waived chain still has to match one.
    if (X509_STORE_CTX_get_error_depth(store) == 0 && context.hasPins() && !context.isPinned(certificate)) {
        session->noteVerifyFailure(
            "fingerprint not pinned (tls/client_fingerprints): SHA-256 " + HvTlsContext::fingerprintText(certificate));
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

bool fingerprintOf(X509* certificate, HvTlsContext::Fingerprint* digest)
{
    unsigned int length = 0;
    return certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest->data(), &length) == 1
        && length == digest->size();
}

} // namespace

HvTlsContext::HvTlsContext(SSL_CTX* sslContext, bool withClientCa, std::vector<Fingerprint> pinned)
    : context(sslContext)
    , clientCa(withClientCa)
    , pins(std::move(pinned))
{
    if (clientCa || !pins.empty()) {
        // Without the fail flag, a client that sends no certificate would be let in.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyClient);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
}

HvTlsContext::~HvTlsContext()
{
    SSL_CTX_free(context);
}

std::unique_ptr<HvTlsSession> HvTlsContext::newSession() const
{
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) {
        return nullptr;
    }
    try {
        std::unique_ptr<HvTlsSession> session(new (std::nothrow) HvTlsSession(ssl, *this));
        if (!session) {
            // A null from the nothrow new means the constructor never ran, so `ssl` is still owned
            // here.
            SSL_free(ssl);
        }
        return session;
    } catch (const std::bad_alloc&) {
        // The session's constructor has freed `ssl`.
        return nullptr;
    }
}

bool HvTlsContext::isPinned(X509* certificate) const
{
    Fingerprint digest {};
    // A missing certificate or a failed digest counts as not pinned.
    return fingerprintOf(certificate, &digest) && std::find(pins.begin(), pins.end(), digest) != pins.end();
}

QByteArray HvTlsContext::fingerprintText(X509* certificate)
{
    Fingerprint digest {};
    if (!fingerprintOf(certificate, &digest)) {
        return "unknown";
    }
    // Gives 64 lower-case hex digits without colons, a form that tls/client_fingerprints accepts
    // as it stands.
    return QByteArray(reinterpret_cast<const char*>(digest.data()), int(digest.size())).toHex();
}
