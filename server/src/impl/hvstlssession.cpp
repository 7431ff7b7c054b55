// One client's TLS session over memory buffers: the bytes the engine reads go in, plaintext comes
// out, and what TLS writes waits for the engine to hand it to the socket.
#include "hvstlssession.h"

#include <algorithm>
#include <climits>
#include <new>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hvstlscontext.h"
#include "hvwire.h"

namespace {

// At most one record's plaintext.
constexpr int kPlainChunk = 16 * 1024;

QByteArray subjectOf(X509* certificate)
{
    char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
    QByteArray subject(text != nullptr ? text : "");
    OPENSSL_free(text);
    return subject;
}

} // namespace

HvTlsSession::HvTlsSession(SSL* session, const HvTlsContext& settings)
    : ssl(session)
    , incoming(BIO_new(BIO_s_mem()))
    , outgoing(BIO_new(BIO_s_mem()))
    , context(settings)
{
    if (incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        SSL_free(ssl);
        throw std::bad_alloc();
    }
    // An empty memory buffer reads as "more to come", not as the end of the stream.
    BIO_set_mem_eof_return(incoming, -1);
    SSL_set_bio(ssl, incoming, outgoing);
    SSL_set_app_data(ssl, this);
    SSL_set_accept_state(ssl);
}

HvTlsSession::~HvTlsSession()
{
    // Frees both buffers too.
    SSL_free(ssl);
}

HvTlsSession::Result HvTlsSession::receive(const char* data, qint64 size, HvLineBuffer& plain)
{
    if (failed()) {
        return Result::Failed;
    }
    // The error queue is the thread's: what an earlier call left must not name this one's fault.
    ERR_clear_error();
    if (BIO_write(incoming, data, int(size)) != int(size)) {
        return fail(SSL_ERROR_SSL);
    }
    if (!handshakeDone) {
        const int done = SSL_do_handshake(ssl);
        if (done != 1) {
            const int error = SSL_get_error(ssl, done);
            return error == SSL_ERROR_WANT_READ ? Result::Ok : fail(error);
        }
        handshakeDone = true;
    }
    char chunk[kPlainChunk];
    for (;;) {
        const int got = SSL_read(ssl, chunk, sizeof(chunk));
        if (got > 0) {
            plain.append(chunk, got);
            continue;
        }
        const int error = SSL_get_error(ssl, got);
        if (error == SSL_ERROR_WANT_READ) {
            return Result::Ok;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            return Result::Closed;
        }
        return fail(error);
    }
}

bool HvTlsSession::send(const char* data, qint64 size)
{
    if (failed() || closing || !handshakeDone) {
        return false;
    }
    ERR_clear_error();
    qint64 offset = 0;
    while (offset < size) {
        const int piece = int(std::min<qint64>(size - offset, INT_MAX));
        // A memory buffer takes the whole piece at once.
        const int written = SSL_write(ssl, data + offset, piece);
        if (written <= 0) {
            fail(SSL_get_error(ssl, written));
            return false;
        }
        offset += written;
    }
    return true;
}

void HvTlsSession::close()
{
    if (closing || failed() || !handshakeDone) {
        return;
    }
    closing = true;
    ERR_clear_error();
    SSL_shutdown(ssl);
}

QByteArray HvTlsSession::takeOutgoing()
{
    const size_t pending = BIO_ctrl_pending(outgoing);
    if (pending == 0) {
        return QByteArray();
    }
    QByteArray bytes(int(pending), Qt::Uninitialized);
    const int got = BIO_read(outgoing, bytes.data(), bytes.size());
    bytes.resize(std::max(got, 0));
    return bytes;
}

QByteArray HvTlsSession::description() const
{
    X509* certificate = SSL_get_peer_certificate(ssl);
    QByteArray client = "no client certificate";
    if (certificate != nullptr) {
        client =
            "client certificate " + subjectOf(certificate) + ", SHA-256 " + HvTlsContext::fingerprintText(certificate);
        X509_free(certificate);
    }
    return QByteArray(SSL_get_version(ssl)) + ", " + SSL_get_cipher_name(ssl) + ", " + client;
}

void HvTlsSession::noteVerifyFailure(const QByteArray& reason)
{
    if (verifyFailure.isEmpty()) {
        verifyFailure = reason;
    }
}

HvTlsSession::Result HvTlsSession::fail(int sslError)
{
    // OpenSSL names a refused certificate only as "certificate verify failed": the check's own
    // reason says more.
    const unsigned long first = ERR_peek_error();
    const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
    if (!verifyFailure.isEmpty()) {
        failureText = "client certificate refused: " + verifyFailure;
    } else if (reason != nullptr) {
        failureText = reason;
    } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_SSL) {
        failureText = "protocol error";
    } else {
        failureText = "TLS error " + QByteArray::number(sslError);
    }
    ERR_clear_error();
    return Result::Failed;
}
