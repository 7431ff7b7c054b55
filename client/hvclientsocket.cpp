/*
 * Carries bytes over a non-blocking TCP socket, plain or through TLS, and gives each call its time
 * limit by waiting in poll. connectTo tries the resolved addresses in turn and adds the TLS
 * handshake when a context is set. Received chunks are appended to buffer, from which whole lines
 * are taken elsewhere. The descriptor fd is the state the methods share: it is -1 when there is no
 * connection, and close and abort both bring it back to that.
 */
#include "hvclientsocket.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hvdeadline.h"
#include "hverrno.h"

namespace {

// Owns the list that getaddrinfo allocates and frees it on each way out of connectTo. Copying is
// ruled out because two owners would free the same list twice.
class AddressList
{
public:
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList()
    {
        if (addresses != nullptr) {
            freeaddrinfo(addresses);
        }
    }

    // Returns getaddrinfo's own code, which needs gai_strerror and not errno. AI_NUMERICSERV fits
    // a port given as digits and avoids a lookup of service names. Call it once per object, as a
    // second result would replace the pointer to the first.
    int resolve(const QByteArray& host, uint16_t port, int family, int flags)
    {
        addrinfo hints {};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = flags | AI_NUMERICSERV;
        return getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &addresses);
    }

    const addrinfo* head() const { return addresses; }

private:
    addrinfo* addresses = nullptr;
};

// Sorts errno values into what callers act on: for example, HvClient turns Closed into Refused
// during the handshake. Errors without a case of their own become IoError.
HvClientStatus statusOfError(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return HvClientStatus::Refused;
    case ETIMEDOUT:
        return HvClientStatus::Timeout;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return HvClientStatus::Closed;
    default:
        return HvClientStatus::IoError;
    }
}

} // namespace

HvClientSocket::~HvClientSocket()
{
    close();
}

HvClientStatus HvClientSocket::connectTo(
    const QByteArray& host, uint16_t port, const QByteArray& bindAddress, int timeoutMs)
{
    close();
    AddressList bindTo;
    if (!bindAddress.isEmpty()) {
        // Port 0 leaves the choice of the local port to the system.
        const int rc = bindTo.resolve(bindAddress, 0, AF_UNSPEC, AI_PASSIVE);
        if (rc != 0) {
            lastErrorText = "bind address " + bindAddress + ": " + gai_strerror(rc);
            return HvClientStatus::IoError;
        }
    }
    AddressList targets;
    const int family = bindTo.head() != nullptr ? bindTo.head()->ai_family : AF_UNSPEC;
    const int rc = targets.resolve(host, port, family, 0);
    if (rc != 0) {
        lastErrorText = "host " + host + ": " + gai_strerror(rc);
        return HvClientStatus::IoError;
    }
    // One deadline covers all the addresses and the TLS handshake. It starts after the name
    // lookups, which block on their own terms.
    const HvDeadline deadline(timeoutMs);
    HvClientStatus status = HvClientStatus::IoError;
    for (const addrinfo* target = targets.head(); target != nullptr; target = target->ai_next) {
        status = connectToAddress(*target, bindTo.head(), deadline.remainingMs());
        if (status == HvClientStatus::Ok || status == HvClientStatus::Timeout) {
            break;
        }
    }
    if (status == HvClientStatus::Ok && tlsContext) {
        status = startTls(host, deadline, -1);
    }
    return status;
}

HvClientStatus HvClientSocket::startTls(const QByteArray& host, const HvDeadline& deadline, int stopDescriptor)
{
    tls = HvClientTlsStream::open(tlsContext, fd, host, &lastErrorText);
    if (!tls) {
        close();
        return HvClientStatus::TlsError;
    }
    // The socket does not block, so the handshake stops whenever it needs the peer. Each round
    // waits for the direction it asks for and then calls it again.
    for (;;) {
        const HvClientTlsStream::Io io = tls->handshake();
        if (io == HvClientTlsStream::Io::Done) {
            return HvClientStatus::Ok;
        }
        // Stands for both Failed and Closed: a peer that hangs up during the TLS handshake is
        // reported as TlsError, not as Closed.
        HvClientStatus status = HvClientStatus::TlsError;
        if (io == HvClientTlsStream::Io::Failed || io == HvClientTlsStream::Io::Closed) {
            lastErrorText = tls->errorText();
        } else {
            status = waitForTls(io, deadline, stopDescriptor, "TLS handshake");
        }
        if (status != HvClientStatus::Ok) {
            // The session is not established, so there is nothing to end in good order; abort
            // drops the connection and sets fd to -1.
            abort();
            return status;
        }
    }
}

HvClientStatus HvClientSocket::waitForTls(
    HvClientTlsStream::Io io, const HvDeadline& deadline, int stopDescriptor, const char* what)
{
    return waitFor(io == HvClientTlsStream::Io::WantRead ? POLLIN : POLLOUT, deadline, stopDescriptor, what);
}

HvClientStatus HvClientSocket::connectToAddress(const addrinfo& target, const addrinfo* bindTo, int timeoutMs)
{
    // Non-blocking, so that connect returns at once and the time limit can be kept in poll.
    // SOCK_CLOEXEC keeps the descriptor out of programs started by this process.
    fd = ::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.ai_protocol);
    if (fd < 0) {
        return fail(HvClientStatus::IoError, "socket", errno);
    }
    if (bindTo != nullptr && ::bind(fd, bindTo->ai_addr, bindTo->ai_addrlen) != 0) {
        // Saved first, because the calls inside close may overwrite errno.
        const int error = errno;
        close();
        return fail(HvClientStatus::IoError, "bind", error);
    }
    // Lines are short and answered one by one; waiting to coalesce them only adds latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After EINPROGRESS, and also after EINTR, the attempt goes on in the background. Calling
    // connect again would be wrong; the wait below picks up the result.
    if (::connect(fd, target.ai_addr, target.ai_addrlen) != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int error = errno;
        close();
        return fail(statusOfError(error), "connect", error);
    }
    const HvClientStatus ready = waitFor(POLLOUT, timeoutMs, "connect");
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome, for example ECONNREFUSED, and 0 stands for success.
    if (ready == HvClientStatus::Ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (ready != HvClientStatus::Ok || error != 0) {
        close();
        return ready != HvClientStatus::Ok ? ready : fail(statusOfError(error), "connect", error);
    }
    buffer.clear();
    // Removes the text left by an address that failed before this one.
    lastErrorText.clear();
    return HvClientStatus::Ok;
}

void HvClientSocket::close()
{
    if (fd < 0) {
        return;
    }
    // Ending the TLS session may still write to the socket, so it has to come before the sending
    // side is shut down.
    if (tls) {
        tls->shutdown();
        tls.reset();
    }
    ::shutdown(fd, SHUT_WR);
    // Unread input would turn the close into a reset, so take what is already there
    // (bounded, in case the peer keeps sending).
    char sink[4096];
    // The socket does not block, so recv returns -1 as soon as nothing is waiting and the loop
    // ends. The bound is 256 rounds of 4096 bytes, 1 MiB in all.
    for (int round = 0; round < 256 && ::recv(fd, sink, sizeof sink, 0) > 0; ++round) {
    }
    ::close(fd);
    // Makes a second close, such as the one from the destructor, do nothing; it could otherwise
    // close a descriptor that has since been given to someone else.
    fd = -1;
    buffer.clear();
}

void HvClientSocket::abort()
{
    if (fd < 0) {
        return;
    }
    tls.reset();
    // Lingering switched on with a time of 0 makes the close discard unsent data and send a reset,
    // so the peer sees a broken connection and not an orderly end.
    const linger reset { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    fd = -1;
    buffer.clear();
}

// The deadline covers the whole of bytes, not each piece. After a failure part of the data may
// already be on its way, so sending the same bytes again could give the peer a damaged line.
HvClientStatus HvClientSocket::writeAll(const QByteArray& bytes, int timeoutMs)
{
    if (fd < 0) {
        lastErrorText = "not connected";
        return HvClientStatus::Closed;
    }
    const HvDeadline deadline(timeoutMs);
    if (tls) {
        return writeAllTls(bytes, deadline);
    }
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which becomes Closed,
        // instead of a SIGPIPE that would end the process by default.
        const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
        if (sent >= 0) {
            // The kernel may take less than offered: if 3000 of 10000 bytes go, the next round
            // offers the other 7000.
            data += sent;
            left -= size_t(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        // A full send buffer is no failure; the code below waits for room in it.
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return fail(statusOfError(error), "send", error);
        }
        const HvClientStatus status = waitFor(POLLOUT, deadline.remainingMs(), "send");
        if (status != HvClientStatus::Ok) {
            return status;
        }
    }
    return HvClientStatus::Ok;
}

// Ok does not promise new data: it also covers a time-out, a stop request and an interrupted poll.
// The caller has to look at its buffer, deadline and stop descriptor again, as HvClient::receive
// does.
HvClientStatus HvClientSocket::receiveWithin(int timeoutMs, int stopDescriptor)
{
    if (fd < 0) {
        lastErrorText = "not connected";
        return HvClientStatus::Closed;
    }
    if (tls && tls->hasPending()) {
        // Already decrypted: the socket would not show it as readable.
        return receiveSome();
    }
    pollfd entries[] = { { fd, POLLIN, 0 }, { stopDescriptor, POLLIN, 0 } };
    // An entry with a negative descriptor is left out by poll() itself.
    const int ready = ::poll(entries, 2, timeoutMs);
    // An interrupting signal falls through to Ok, so the caller gets to check its stop descriptor
    // at once, which a signal handler may just have written to.
    if (ready < 0 && errno != EINTR) {
        return fail(HvClientStatus::IoError, "poll", errno);
    }
    // Error conditions count as readable too: receiving reports them.
    return ready > 0 && entries[0].revents != 0 ? receiveSome() : HvClientStatus::Ok;
}

HvClientStatus HvClientSocket::waitFor(short events, int timeoutMs, const char* what)
{
    return waitFor(events, HvDeadline(timeoutMs), -1, what);
}

HvClientStatus HvClientSocket::waitFor(short events, const HvDeadline& deadline, int stopDescriptor, const char* what)
{
    for (;;) {
        // An entry with a negative descriptor is left out by poll() itself.
        pollfd entries[] = { { fd, events, 0 }, { stopDescriptor, POLLIN, 0 } };
        // The time left is worked out anew on each round, so repeated signals do not stretch the
        // wait.
        const int ready = ::poll(entries, 2, deadline.remainingMs());
        // Tested before the socket, so a stop request wins when both are ready.
        if (ready > 0 && entries[1].revents != 0) {
            lastErrorText = "stopped by the caller";
            return HvClientStatus::Stopped;
        }
        if (ready > 0) {
            // Error conditions count as ready too: the next call on the socket reports them.
            return HvClientStatus::Ok;
        }
        if (ready == 0) {
            lastErrorText = QByteArray(what) + ": timed out";
            return HvClientStatus::Timeout;
        }
        if (errno != EINTR) {
            return fail(HvClientStatus::IoError, "poll", errno);
        }
    }
}

HvClientStatus HvClientSocket::receiveSome()
{
    if (tls) {
        return receiveSomeTls();
    }
    // One chunk per call, so the caller can check its line limit and deadline after at most 65536
    // bytes.
    char chunk[65536];
    for (;;) {
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received > 0) {
            buffer.append(chunk, received);
            return HvClientStatus::Ok;
        }
        if (received == 0) {
            lastErrorText = "connection closed by the peer";
            return HvClientStatus::Closed;
        }
        const int error = errno;
        // poll can report a socket as readable when there turns out to be nothing to read; that
        // counts as no data, not as an error.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return HvClientStatus::Ok;
        }
        if (error != EINTR) {
            return fail(statusOfError(error), "recv", error);
        }
    }
}

HvClientStatus HvClientSocket::receiveSomeTls()
{
    // One chunk as on the plain path: the records at hand, at most the chunk's size.
    char chunk[65536];
    int taken = 0;
    HvClientTlsStream::Io io = HvClientTlsStream::Io::Done;
    // Goes on while reads succeed and there is room, since data already decrypted would not wake a
    // later poll on the socket.
    while (io == HvClientTlsStream::Io::Done && taken < int(sizeof chunk)) {
        int received = 0;
        io = tls->read(chunk + taken, int(sizeof chunk) - taken, &received);
        taken += received;
    }
    buffer.append(chunk, taken);
    // Data comes first: when bytes were taken before the peer closed or the session failed, this
    // call returns Ok so that the lines in them can still be handed out.
    if (taken > 0 || io == HvClientTlsStream::Io::Done || io == HvClientTlsStream::Io::WantRead
        || io == HvClientTlsStream::Io::WantWrite) {
        return HvClientStatus::Ok;
    }
    lastErrorText = tls->errorText();
    return io == HvClientTlsStream::Io::Closed ? HvClientStatus::Closed : HvClientStatus::TlsError;
}

// Follows the plain path: one deadline for all the bytes, and no telling how much got through
// after a failure.
HvClientStatus HvClientSocket::writeAllTls(const QByteArray& bytes, const HvDeadline& deadline)
{
    const char* data = bytes.constData();
    int left = bytes.size();
    while (left > 0) {
        int sent = 0;
        const HvClientTlsStream::Io io = tls->write(data, left, &sent);
        data += sent;
        left -= sent;
        if (io == HvClientTlsStream::Io::Closed || io == HvClientTlsStream::Io::Failed) {
            lastErrorText = tls->errorText();
            return io == HvClientTlsStream::Io::Closed ? HvClientStatus::Closed : HvClientStatus::TlsError;
        }
        // TLS may need to read before it can go on writing, so the wait follows io and does not
        // assume that the socket must become writable.
        if (io != HvClientTlsStream::Io::Done) {
            const HvClientStatus status = waitForTls(io, deadline, -1, "send");
            if (status != HvClientStatus::Ok) {
                return status;
            }
        }
    }
    return HvClientStatus::Ok;
}

// Takes the error as an argument because errno may have changed by now, as it can when close has
// run in between.
HvClientStatus HvClientSocket::fail(HvClientStatus status, const char* what, int error)
{
    lastErrorText = QByteArray(what) + ": " + hvErrnoText(error);
    return status;
}
