#include "tlsfront.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kIoTimeoutMs = 5000;
constexpr auto kRelayLimit = std::chrono::seconds(60);

struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

bool readable(int fd, int timeoutMs)
{
    pollfd entry { fd, POLLIN, 0 };
    return ::poll(&entry, 1, timeoutMs) > 0;
}

void setIoTimeouts(int fd)
{
    const timeval limit { kIoTimeoutMs / 1000, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connectBackend(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setIoTimeouts(fd);
    return fd;
}

std::unique_ptr<SSL_CTX, SslFree> serverContext(const TlsFront::Settings& settings)
{
    std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certificateFile.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
    if (!settings.clientCaFile.empty()) {
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), settings.clientCaFile.c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

QByteArray commonName(SSL* ssl)
{
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) {
        return {};
    }
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
}

// Copies what one side has to the other; false once either side ends.
bool relayOnce(SSL* ssl, int clientFd, int backendFd)
{
    pollfd entries[] = { { clientFd, POLLIN, 0 }, { backendFd, POLLIN, 0 } };
    const int ready = SSL_pending(ssl) > 0 ? 1 : ::poll(entries, 2, 100);
    char chunk[65536];
    if (ready > 0 && (SSL_pending(ssl) > 0 || entries[0].revents != 0)) {
        const int received = SSL_read(ssl, chunk, sizeof chunk);
        if (received <= 0 || ::send(backendFd, chunk, size_t(received), MSG_NOSIGNAL) != received) {
            return false;
        }
    }
    if (ready > 0 && entries[1].revents != 0) {
        const ssize_t received = ::recv(backendFd, chunk, sizeof chunk, 0);
        if (received <= 0 || SSL_write(ssl, chunk, int(received)) != int(received)) {
            return false;
        }
    }
    return true;
}

} // namespace

TlsFront::TlsFront(const Settings& settings, uint16_t backendPort)
{
    // A client that resets the connection must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, settings.address, &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 1) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "TlsFront cannot listen on " << settings.address;
        return;
    }
    listenPort = ntohs(address.sin_port);
    relayThread = std::thread([this, settings, backendPort] { run(settings, backendPort); });
}

TlsFront::~TlsFront()
{
    finish();
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

void TlsFront::finish()
{
    if (relayThread.joinable()) {
        relayThread.join();
    }
}

void TlsFront::run(const Settings& settings, uint16_t backendPort)
{
    if (!readable(listenFd, kWaitMs)) {
        return;
    }
    const int clientFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (clientFd < 0) {
        return;
    }
    setIoTimeouts(clientFd);
    // Connected whatever the handshake gives, so that the plain server's script sees the end.
    const int backendFd = connectBackend(backendPort);
    const auto ctx = serverContext(settings);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), clientFd);
    if (SSL_accept(ssl.get()) == 1) {
        handshaken = true;
        clientCommonName = commonName(ssl.get());
        const auto end = std::chrono::steady_clock::now() + kRelayLimit;
        while (backendFd >= 0 && std::chrono::steady_clock::now() < end && relayOnce(ssl.get(), clientFd, backendFd)) {
        }
        SSL_shutdown(ssl.get());
    }
    if (backendFd >= 0) {
        ::close(backendFd);
    }
    ERR_clear_error();
    ::close(clientFd);
}

const TlsTestCerts& TlsTestCerts::get()
{
    static const TlsTestCerts certs;
    return certs;
}

TlsTestCerts::TlsTestCerts()
    : directory(folder.path())
{
    const std::string command = std::string("'") + HALVO_MAKE_CERTS + "' '" + directory + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

QByteArray TlsTestCerts::fingerprint(const char* name) const
{
    std::ifstream file(path(name));
    std::string text;
    std::getline(file, text);
    return QByteArray::fromStdString(text);
}
