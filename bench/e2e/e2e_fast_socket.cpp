/*
 * Carries one TCP connection, in plaintext or under TLS, and cuts the bytes it receives into
 * lines. connectTo has to come first; startTls may follow, and once ssl is set, writeSome and
 * readSome go through their TLS counterparts. A read makes room and appends at `end`, and nextLine
 * then hands out views into the same buffer, so those lines must be used up before the next read
 * moves or reallocates it. Both directions share one wait: a caller with unsent bytes passes
 * wantWrite to readSome and calls writeSome again when it returns.
 */
#include "e2e_fast_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_fast_tls.h"

namespace {

// Room kept free for one read, so that a read pass takes in everything a pipelined window brings.
constexpr std::size_t kReadRoom = std::size_t { 256 } * 1024;
// The longest single wait, used as the poll timeout and as the receive timeout. It must stay below
// 1000, as connectTo puts all of it into the microseconds field: 100 gives 100000.
constexpr int kWaitMs = 100;

} // namespace

E2eFastSocket::~E2eFastSocket()
{
    if (ssl != nullptr) {
        // Sends the close notification without waiting for the server's. SSL_free does not close a
        // descriptor given by SSL_set_fd, so it is closed separately, and only afterwards because
        // the SSL object still uses it.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (fd >= 0)
        close(fd);
}

bool E2eFastSocket::connectTo(const std::string& host, uint16_t port)
{
    // Both address views lie over this one zeroed block, so fields that are not set, such as the
    // IPv6 scope, are zero.
    sockaddr_storage address {};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        error = "not a numeric address: " + host;
        return false;
    }
    fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket is still blocking here, so connect returns only with a result. On failure fd is
    // kept for the destructor to close.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0)
        return failed("connect");
    // Without this a small line could be held back until the server has acknowledged earlier data.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Makes a plain recv give up with EAGAIN after 100 ms, which readSome reports as TimedOut.
    const timeval wait { 0, suseconds_t { kWaitMs } * 1000 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
}

bool E2eFastSocket::startTls(SSL_CTX* context, const std::string& host, std::chrono::steady_clock::time_point until)
{
    // Non-blocking, as OpenSSL's reads and writes then never wait; readSome polls instead.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return failed("fcntl");
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
        return tlsFailed("TLS setup", 0);
    // Must be set before SSL_connect, since the certificate is checked during the handshake. The
    // host is a numeric address, so it is matched against the certificate's IP entries and not its
    // DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
        return tlsFailed("TLS setup", 0);
    // Each SSL_connect goes as far as the bytes at hand allow and then names the direction it is
    // blocked on. `until` bounds all the rounds together, not each one.
    for (;;) {
        const int result = SSL_connect(ssl);
        if (result == 1)
            return true;
        const int reason = SSL_get_error(ssl, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE)
            return tlsFailed("TLS handshake", result);
        if (!waitFor(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
            error = "TLS handshake timed out";
            return false;
        }
    }
}

std::string E2eFastSocket::tlsParameters() const
{
    if (ssl == nullptr)
        return "";
    // For a group OpenSSL has no NID for, the call returns the group's number with a flag bit set,
    // which the mask removes. The name may then be null, which must not reach the string
    // concatenation.
    const char* group = OBJ_nid2sn(SSL_get_negotiated_group(ssl) & ~TLSEXT_nid_unknown);
    return std::string("tls_version=") + SSL_get_version(ssl) + " tls_cipher=" + SSL_get_cipher_name(ssl)
        + " tls_group=" + (group != nullptr ? group : "unknown");
}

// Polls in slices of at most 100 ms and works out the remainder anew each time, so 250 ms left
// becomes about 100, 100 and 50. Less than one millisecond rounds down to zero and counts as over.
// An error or hang-up on the socket also ends the wait with true, and the next TLS call reports
// it.
bool E2eFastSocket::waitFor(short events, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched { fd, events, 0 };
        const int ready = poll(&watched, 1, int(std::min<long long>(left.count(), kWaitMs)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool E2eFastSocket::writeSome(const std::string& out, std::size_t* written)
{
    if (ssl != nullptr)
        return writeTls(out, written);
    while (*written < out.size()) {
        // The plaintext socket stays blocking, so each send asks not to wait. MSG_NOSIGNAL turns a
        // write to a closed connection into an EPIPE error instead of a signal that ends the
        // process.
        const ssize_t sent = send(fd, out.data() + *written, out.size() - *written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            *written += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // A full send buffer is a success with bytes left over; the caller sees that from *written
        // being short of the size.
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? true : failed("send");
    }
    return true;
}

bool E2eFastSocket::writeTls(const std::string& out, std::size_t* written)
{
    while (*written < out.size()) {
        std::size_t sent = 0;
        const int result = SSL_write_ex(ssl, out.data() + *written, out.size() - *written, &sent);
        if (result == 1) {
            *written += sent;
            continue;
        }
        const int reason = SSL_get_error(ssl, result);
        // OpenSSL expects an interrupted write to be repeated with the same data, so the caller
        // must leave the bytes from *written on unchanged until they are taken.
        return reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ ? true : tlsFailed("TLS write", result);
    }
    return true;
}

// Every record that has arrived, up to the room of one read; a record that has only partly arrived
// waits for the next call.
E2eFastSocket::Status E2eFastSocket::readTls(bool wantWrite)
{
    // Bytes OpenSSL has already taken from the socket are invisible to poll, so polling first
    // could wait 100 ms with data at hand. This happens when the last pass ended because the
    // buffer was full.
    if (SSL_has_pending(ssl) == 0) {
        pollfd watched { fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0 };
        const int ready = poll(&watched, 1, kWaitMs);
        if (ready < 0)
            return errno == EINTR ? Status::Ok : (failed("poll"), Status::Failed);
        if (ready == 0)
            return Status::TimedOut;
        // Only room to write came, so the caller gets its turn. A hang-up or error goes on to the
        // read, which finds out what happened.
        if (!(watched.revents & (POLLIN | POLLHUP | POLLERR)))
            return Status::Ok;
    }
    makeRoom();
    while (end < buffer.size()) {
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl, buffer.data() + end, buffer.size() - end, &got);
        if (result == 1) {
            end += got;
            continue;
        }
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return Status::Ok;
        // Either the server's close notification or a connection that ended with nothing in the
        // error queue. Lines received before it are still in the buffer for nextLine.
        if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
            return Status::Closed;
        tlsFailed("TLS read", result);
        return Status::Failed;
    }
    return Status::Ok;
}

E2eFastSocket::Status E2eFastSocket::readSome(bool wantWrite)
{
    if (ssl != nullptr)
        return readTls(wantWrite);
    // With nothing to write, a blocking read is the one system call of the wait; otherwise poll
    // for either direction.
    int flags = 0;
    if (wantWrite) {
        pollfd watched { fd, short(POLLIN | POLLOUT), 0 };
        const int ready = poll(&watched, 1, kWaitMs);
        if (ready < 0)
            return errno == EINTR ? Status::Ok : (failed("poll"), Status::Failed);
        if (ready == 0)
            return Status::TimedOut;
        if (!(watched.revents & (POLLIN | POLLHUP | POLLERR)))
            return Status::Ok;
        // The poll has done the waiting; if there is nothing to read after all, recv must not wait
        // a second time.
        flags = MSG_DONTWAIT;
    }
    makeRoom();
    const ssize_t got = recv(fd, buffer.data() + end, buffer.size() - end, flags);
    if (got > 0) {
        end += std::size_t(got);
        return Status::Ok;
    }
    // makeRoom leaves free space, so zero can only mean that the server closed its side.
    if (got == 0)
        return Status::Closed;
    // Without wantWrite this is the receive timeout running out; with it, poll's readiness came to
    // nothing.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return wantWrite ? Status::Ok : Status::TimedOut;
    if (errno == EINTR)
        return Status::Ok;
    failed("recv");
    return Status::Failed;
}

// With "ab\r\ncd" held, the feed is at 3, the line is "ab", and begin and scanned move to 4. The
// next call finds no feed in "cd", sets scanned to 6 and returns false.
bool E2eFastSocket::nextLine(std::string_view* line)
{
    // Before the first read the buffer may have no storage at all, which memchr must not see.
    if (scanned == end)
        return false;
    const void* feed = std::memchr(buffer.data() + scanned, '\n', end - scanned);
    if (feed == nullptr) {
        // Remembering this keeps a long line that arrives in pieces from being searched from its
        // start each time.
        scanned = end;
        return false;
    }
    const auto at = std::size_t(static_cast<const char*>(feed) - buffer.data());
    std::size_t length = at - begin;
    // The length check keeps at - 1 inside this line; for an empty line it would lie before begin.
    if (length > 0 && buffer[at - 1] == '\r')
        --length;
    *line = std::string_view(buffer.data() + begin, length);
    begin = scanned = at + 1;
    return true;
}

// Keeps begin <= scanned <= end <= buffer.size() and leaves at least kReadRoom bytes free after
// `end`. When everything has been handed out, resetting the offsets saves the copy.
void E2eFastSocket::makeRoom()
{
    if (begin == end) {
        begin = scanned = end = 0;
    } else if (buffer.size() - end < kReadRoom && begin > 0) {
        // The two ranges may overlap, hence memmove. scanned and end are shifted before begin is
        // cleared, as both need its old value.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        scanned -= begin;
        end -= begin;
        begin = 0;
    }
    // Reached with too little room on the first read, or when an incomplete line takes up the
    // space; the buffer grows and never shrinks.
    if (buffer.size() - end < kReadRoom)
        buffer.resize(end + kReadRoom);
}

// Has to run before another call changes errno. It returns false so that callers can report and
// return in one statement.
bool E2eFastSocket::failed(const char* what)
{
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool E2eFastSocket::tlsFailed(const char* what, int result)
{
    // Without an SSL object there is nothing to ask, so the text comes from OpenSSL's error queue.
    const int reason = ssl != nullptr && result <= 0 ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
    if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        error = std::string(what) + ": the server closed the connection";
    else
        error = std::string(what) + ": " + e2eTlsErrorText();
    return false;
}
