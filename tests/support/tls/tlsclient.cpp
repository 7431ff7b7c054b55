#include "tlsclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handshakelines.h"
#include "hvdeadline.h"

namespace tlstest {

namespace {

constexpr int kHandshakeMs = 5000;
constexpr int kWriteMs = 30000;

std::string sslErrorText()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

} // namespace

TlsClient::TlsClient(int descriptor)
    : fd(descriptor)
{
}

TlsClient::~TlsClient()
{
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
}

std::unique_ptr<TlsClient> TlsClient::open(uint16_t port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    if (descriptor < 0)
        return nullptr;
    std::unique_ptr<TlsClient> client(new TlsClient(descriptor));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return nullptr;
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    return client;
}

bool TlsClient::configure(const std::string& caFile, const TlsIdentity& identity)
{
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return false;
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    if (!identity.certificate.empty()
        && (SSL_CTX_use_certificate_file(context, identity.certificate.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(context, identity.key.c_str(), SSL_FILETYPE_PEM) != 1))
        return false;
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
        return false;
    // The server's certificate names the loopback address it is reached at.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    return true;
}

bool TlsClient::waitFor(bool writable, int timeoutMs) const
{
    pollfd entry { fd, short(writable ? POLLOUT : POLLIN), 0 };
    return ::poll(&entry, 1, timeoutMs) > 0;
}

bool TlsClient::startTls(const std::string& caFile, const TlsIdentity& identity, std::string* error)
{
    if (!configure(caFile, identity)) {
        *error = "client set-up: " + sslErrorText();
        return false;
    }
    const HvDeadline deadline(kHandshakeMs);
    for (;;) {
        const int done = SSL_connect(ssl);
        if (done == 1)
            return true;
        const int reason = SSL_get_error(ssl, done);
        if ((reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) || deadline.expired()) {
            *error = "TLS handshake: " + sslErrorText();
            return false;
        }
        waitFor(reason == SSL_ERROR_WANT_WRITE, deadline.remainingMs());
    }
}

bool TlsClient::sendHelloOnly(const std::string& caFile)
{
    if (!configure(caFile, TlsIdentity()))
        return false;
    const int done = SSL_connect(ssl);
    return done != 1 && SSL_get_error(ssl, done) == SSL_ERROR_WANT_READ;
}

bool TlsClient::protocolHandshake(std::string* error)
{
    using namespace HandshakeLines;
    const QByteArray lines[] = {
        first(),
        encoded(revisionPayload()),
        encoded(payloadOf(versionRequest(1, { 1 }))),
    };
    for (const QByteArray& line : lines) {
        QByteArray answer;
        if (!write(line + '\n') || !readLine(&answer, kHandshakeMs) || answer.isEmpty()) {
            *error = "no answer to handshake line " + line.toStdString();
            return false;
        }
    }
    return true;
}

bool TlsClient::write(const QByteArray& bytes)
{
    if (ssl == nullptr || SSL_is_init_finished(ssl) == 0)
        return writeRaw(bytes);
    const HvDeadline deadline(kWriteMs);
    int offset = 0;
    while (offset < bytes.size()) {
        const int written = SSL_write(ssl, bytes.constData() + offset, bytes.size() - offset);
        if (written > 0) {
            offset += written;
            continue;
        }
        const int reason = SSL_get_error(ssl, written);
        if ((reason != SSL_ERROR_WANT_WRITE && reason != SSL_ERROR_WANT_READ) || deadline.expired())
            return false;
        waitFor(reason == SSL_ERROR_WANT_WRITE, deadline.remainingMs());
    }
    return true;
}

bool TlsClient::writeRaw(const QByteArray& bytes)
{
    const HvDeadline deadline(kWriteMs);
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent > 0) {
            offset += sent;
            continue;
        }
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || deadline.expired())
            return false;
        waitFor(true, deadline.remainingMs());
    }
    return true;
}

TlsClient::Fill TlsClient::fill(int timeoutMs)
{
    char chunk[16 * 1024];
    if (ssl != nullptr && SSL_is_init_finished(ssl) != 0) {
        const int got = SSL_read(ssl, chunk, sizeof(chunk));
        if (got > 0) {
            received.append(chunk, got);
            return Fill::Data;
        }
        const int reason = SSL_get_error(ssl, got);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return Fill::Closed;
        }
        waitFor(reason == SSL_ERROR_WANT_WRITE, timeoutMs);
        return Fill::Again;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got > 0) {
        received.append(chunk, got);
        return Fill::Data;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR))
        return Fill::Closed;
    waitFor(false, timeoutMs);
    return Fill::Again;
}

bool TlsClient::readLine(QByteArray* line, int timeoutMs)
{
    const HvDeadline deadline(timeoutMs);
    while (!received.takeLine(line)) {
        if (deadline.expired() || fill(deadline.remainingMs()) == Fill::Closed)
            return false;
    }
    return true;
}

bool TlsClient::readMessage(HvMsg* msg, int timeoutMs)
{
    QByteArray line;
    if (!readLine(&line, timeoutMs))
        return false;
    QByteArray payload;
    QByteArray json;
    *msg = HvMsg();
    if (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json) == HvWire::Payload::Tagged)
        msg->fromJson(json);
    return true;
}

bool TlsClient::waitClosed(int timeoutMs)
{
    const HvDeadline deadline(timeoutMs);
    while (!deadline.expired()) {
        if (fill(deadline.remainingMs()) == Fill::Closed)
            return true;
        received.clear();
    }
    return false;
}

void TlsClient::shutdownWrite(bool closeNotify)
{
    if (closeNotify && ssl != nullptr && SSL_is_init_finished(ssl) != 0)
        SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
}

} // namespace tlstest
