/*
 * Runs the client side of TLS over a non-blocking socket with OpenSSL. load() turns the settings
 * into one SSL_CTX that sessions share, and open() ties a session to a descriptor through the
 * small BIO defined here. handshake(), read() and write() each make one OpenSSL call and pass its
 * result to outcome(), which says whether to go on, poll and repeat the call, or give up.
 * handshake() has to return Done before any data is exchanged, because the pinned fingerprint is
 * compared there and not in read() or write().
 */
#include "hvclienttls.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <utility>

#include "hvclienttext.h"
#include "hverrno.h"

namespace {

// The socket under a session. OpenSSL's own socket BIO writes with write(), which raises SIGPIPE
// on a connection the peer has reset; this one sends with MSG_NOSIGNAL, as the plain path does.
struct SocketEnd
{
    int fd = -1;
    bool eof = false;
};

// A full send buffer or an interrupted call is marked as a retry, which outcome() later reports as
// WantWrite. Without the mark, OpenSSL would take the -1 for a broken connection.
int socketWrite(BIO* bio, const char* data, int size)
{
    auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(end->fd, data, size_t(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return int(sent);
}

int socketRead(BIO* bio, char* data, int size)
{
    auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(end->fd, data, size_t(size), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    // Kept for BIO_CTRL_EOF: recv() returning 0 is the peer's FIN, while -1 may only mean that
    // nothing has arrived yet.
    end->eof = received == 0;
    return int(received);
}

// OpenSSL flushes the BIO during the handshake and takes 0 for a failure, so flush answers 1
// although nothing is buffered here. The EOF answer lets it tell a FIN from an error.
long socketControl(BIO* bio, int command, long /*number*/, void* /*pointer*/)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<SocketEnd*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
        return 0;
    }
}

// Runs when SSL_free() drops the BIO. It frees only the SocketEnd; the descriptor stays open for
// its owner to close.
int socketDestroy(BIO* bio)
{
    delete static_cast<SocketEnd*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

// The method table is built once, on first use, and shared by every BIO for the life of the
// process. C++ makes the initialisation of a local static thread-safe.
BIO_METHOD* socketMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvo client socket");
        BIO_meth_set_write(made, socketWrite);
        BIO_meth_set_read(made, socketRead);
        BIO_meth_set_ctrl(made, socketControl);
        BIO_meth_set_destroy(made, socketDestroy);
        return made;
    }();
    return method;
}

BIO* socketBio(int fd)
{
    BIO* bio = BIO_new(socketMethod());
    if (bio != nullptr) {
        BIO_set_data(bio, new SocketEnd { fd, false });
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
    }
    return bio;
}

// OpenSSL's reasons for the last failure on this thread, oldest first, or the fallback.
QByteArray sslErrors(const char* fallback)
{
    QByteArray text;
    // ERR_get_error() removes what it returns, so the loop also leaves the queue empty for the
    // next call.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += (text.isEmpty() ? "" : "; ") + QByteArray(reason);
    }
    return text.isEmpty() ? QByteArray(fallback) : text;
}

// The digits of a fingerprint as bytes; empty unless it has 32 bytes.
QByteArray parseFingerprint(const QByteArray& text)
{
    QByteArray digits = text;
    digits.replace(':', QByteArray());
    // Colons are dropped first, so both 64 bare digits and the usual 95-character form (32 pairs
    // and 31 colons) pass.
    if (digits.size() != 64) {
        return {};
    }
    // fromHex() skips characters that are not hex digits, so a typing error would give a shorter
    // digest instead of a failure. The cast is needed because isxdigit() is undefined for negative
    // char values.
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    return QByteArray::fromHex(digits);
}

bool isNumericAddress(const QByteArray& host)
{
    // The 16 bytes of an IPv6 address also hold the 4 of an IPv4 one; only the return value
    // matters.
    in6_addr address {};
    return ::inet_pton(AF_INET, host.constData(), &address) == 1
        || ::inet_pton(AF_INET6, host.constData(), &address) == 1;
}

// With neither file set, this succeeds and the client has no certificate to show. The certificate
// goes in before the key, because OpenSSL compares a new key with the certificate already loaded.
bool loadClientCertificate(SSL_CTX* ctx, const HvClientTlsConfig& config, QByteArray* error)
{
    if (config.certificateFile.isEmpty() != config.privateKeyFile.isEmpty()) {
        *error = "a client certificate needs its key, and a key its certificate";
        return false;
    }
    if (config.certificateFile.isEmpty()) {
        return true;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, config.certificateFile.constData()) != 1) {
        *error =
            "client certificate " + HvClientText::quoted(config.certificateFile) + ": " + sslErrors("cannot be read");
        return false;
    }
    const QByteArray key = "client key " + HvClientText::quoted(config.privateKeyFile);
    const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, config.privateKeyFile.constData(), SSL_FILETYPE_PEM) == 1;
    // A key that does not fit the certificate already fails in the load above. That case falls
    // through to the clearer message below instead of being reported as an unreadable file.
    if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        // The reason only: the key's text stays out of every message.
        *error = key + ": " + sslErrors("cannot be read");
        return false;
    }
    if (!loaded || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        *error = key + " does not match the certificate";
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<const HvClientTlsContext> HvClientTlsContext::load(const HvClientTlsConfig& config, QByteArray* error)
{
    // Drops errors left on this thread by earlier OpenSSL use, which sslErrors() would otherwise
    // add to the messages below.
    ERR_clear_error();
    std::shared_ptr<HvClientTlsContext> context(new HvClientTlsContext);
    if (!config.enabled()) {
        *error = "TLS needs a CA or the server's fingerprint to check the server";
        return nullptr;
    }
    if (!config.fingerprint.isEmpty()) {
        context->pin = parseFingerprint(config.fingerprint);
        // An empty pin means that any certificate will do, so a malformed fingerprint has to fail
        // here and not be stored as empty.
        if (context->pin.isEmpty()) {
            *error = "fingerprint " + HvClientText::quoted(config.fingerprint) + " is not 64 hex digits";
            return nullptr;
        }
    }
    // Stored in the context at once, so that each early return below frees it through the
    // destructor.
    context->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = context->ctx;
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        *error = sslErrors("TLS is not available");
        return nullptr;
    }
    // A server that ends without close_notify ends the stream as a plain FIN does: every line
    // carries its own end, so a cut cannot pass for a whole line.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let write() report progress after one record instead of the whole buffer. The
    // second mode allows a repeated write to pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    context->verifyChain = !config.caFile.isEmpty();
    if (context->verifyChain && SSL_CTX_load_verify_locations(ctx, config.caFile.constData(), nullptr) != 1) {
        *error = "CA " + HvClientText::quoted(config.caFile) + ": " + sslErrors("cannot be read");
        return nullptr;
    }
    // With a CA, a bad chain or name ends the handshake. With only a fingerprint, OpenSSL lets any
    // certificate through and pinMatches() decides.
    SSL_CTX_set_verify(ctx, context->verifyChain ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (!loadClientCertificate(ctx, config, error)) {
        return nullptr;
    }
    return context;
}

HvClientTlsContext::~HvClientTlsContext()
{
    SSL_CTX_free(ctx);
}

HvClientTlsStream::HvClientTlsStream(std::shared_ptr<const HvClientTlsContext> tlsContext)
    : context(std::move(tlsContext))
{
}

std::unique_ptr<HvClientTlsStream> HvClientTlsStream::open(
    std::shared_ptr<const HvClientTlsContext> context, int fd, const QByteArray& host, QByteArray* error)
{
    ERR_clear_error();
    std::unique_ptr<HvClientTlsStream> stream(new HvClientTlsStream(std::move(context)));
    SSL* ssl = SSL_new(stream->context->handle());
    // Owned by the stream before anything can fail, so the returns below free the session.
    stream->ssl = ssl;
    BIO* bio = ssl != nullptr ? socketBio(fd) : nullptr;
    if (bio == nullptr) {
        *error = sslErrors("cannot start TLS");
        return nullptr;
    }
    // The session takes over the BIO. Passing it for both directions uses up just one reference.
    SSL_set_bio(ssl, bio, bio);
    const bool numeric = isNumericAddress(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A numeric host is matched against the certificate's IP addresses and sends no SNI, which
    // carries DNS names only. A name is both matched and sent, so that a server with several
    // certificates can pick the right one.
    const bool named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size())) == 1
            && SSL_set_tlsext_host_name(ssl, host.constData()) == 1;
    if (!named) {
        *error = "host " + HvClientText::quoted(host) + ": " + sslErrors("cannot be checked against a certificate");
        return nullptr;
    }
    // SSL_do_handshake() fails unless the session has been told which side it plays.
    SSL_set_connect_state(ssl);
    return stream;
}

HvClientTlsStream::~HvClientTlsStream()
{
    SSL_free(ssl);
}

HvClientTlsStream::Io HvClientTlsStream::handshake()
{
    // SSL_get_error() looks at the thread's error queue as well as the return code, so a stale
    // entry would turn a plain WantRead into a failure. read() and write() clear it for the same
    // reason.
    ERR_clear_error();
    const Io io = outcome(SSL_do_handshake(ssl), "TLS handshake");
    // A close before the session exists is a failed handshake, not an orderly end, so Closed never
    // leaves this method.
    if (io == Io::Closed) {
        lastErrorText = "the server closed the connection in the TLS handshake (is it a TLS server?)";
        return Io::Failed;
    }
    // The verify result names the cause, such as an expired certificate, better than OpenSSL's
    // general error. If it is still X509_V_OK, the handshake failed for another reason and the
    // text from outcome() stays.
    if (io == Io::Failed && context->verifiesChain() && SSL_get_verify_result(ssl) != X509_V_OK) {
        lastErrorText = QByteArray("the server's certificate is not accepted: ")
            + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    }
    if (io == Io::Done && !pinMatches()) {
        lastErrorText = "the server's certificate does not have the pinned fingerprint";
        return Io::Failed;
    }
    return io;
}

HvClientTlsStream::Io HvClientTlsStream::read(char* data, int size, int* received)
{
    ERR_clear_error();
    const int rc = SSL_read(ssl, data, size);
    *received = rc > 0 ? rc : 0;
    return outcome(rc, "TLS read");
}

// *sent may be less than size even on Done, so the caller goes on from there. After WantRead or
// WantWrite, the next call must begin with the same bytes, as OpenSSL may already have encrypted
// them.
HvClientTlsStream::Io HvClientTlsStream::write(const char* data, int size, int* sent)
{
    ERR_clear_error();
    const int rc = SSL_write(ssl, data, size);
    *sent = rc > 0 ? rc : 0;
    return outcome(rc, "TLS write");
}

bool HvClientTlsStream::hasPending() const
{
    return SSL_pending(ssl) > 0;
}

void HvClientTlsStream::shutdown()
{
    ERR_clear_error();
    // SSL_shutdown() is an error before the handshake is over. Afterwards, one call sends
    // close_notify without waiting for the peer's answer, and its result is ignored.
    if (SSL_is_init_finished(ssl) == 1) {
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
}

// Either direction may be wanted whatever the operation, as a read may have to send protocol data
// first. The caller should poll for what is returned, not for what it asked to do.
HvClientTlsStream::Io HvClientTlsStream::outcome(int rc, const char* what)
{
    if (rc > 0) {
        return Io::Done;
    }
    // Saved first, because the OpenSSL calls that follow may change errno.
    const int error = errno;
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
        return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        lastErrorText = "connection closed by the peer";
        return Io::Closed;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            lastErrorText =
                error == 0 ? QByteArray("connection closed by the peer") : QByteArray(what) + ": " + hvErrnoText(error);
            return Io::Closed;
        }
        break;
    default:
        break;
    }
    lastErrorText = QByteArray(what) + ": " + sslErrors("failed");
    return Io::Failed;
}

// The digest covers the whole DER-encoded certificate, so a renewed one no longer matches, even
// with the same key. A server that showed no certificate fails the check. The certificate pointer
// is borrowed and must not be freed.
bool HvClientTlsStream::pinMatches()
{
    const QByteArray& pin = context->pinnedDigest();
    if (pin.isEmpty()) {
        return true;
    }
    X509* certificate = SSL_get0_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest, &length) == 1
        && QByteArray(reinterpret_cast<const char*>(digest), int(length)) == pin;
}
