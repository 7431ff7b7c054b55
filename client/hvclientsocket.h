#ifndef HVCLIENTSOCKET_H
#define HVCLIENTSOCKET_H

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <utility>

#include "hvclientstatus.h"
#include "hvclienttls.h"
#include "hvdeadline.h"
#include "hvwire.h"

// A TCP connection over a non-blocking POSIX socket, in TLS when given a context: every wait is
// a poll() with a time-out, the TLS handshake's included, so no call blocks for longer than it
// was allowed to.
class HvClientSocket
{
public:
    HvClientSocket() = default;
    HvClientSocket(const HvClientSocket&) = delete;
    HvClientSocket& operator=(const HvClientSocket&) = delete;
    ~HvClientSocket();

    // host and bindAddress are numeric IPv4 or IPv6 addresses or host names; with a bind
    // address, only destinations of its address family are tried. With TLS, the handshake is
    // part of connecting, within the same time-out; its failure is a TlsError.
    HvClientStatus connectTo(const QByteArray& host, uint16_t port, const QByteArray& bindAddress, int timeoutMs);
    // Sends FIN after whatever was written.
    void close();
    // Null (the default): plain TCP. Takes effect at the next connectTo.
    void setTls(std::shared_ptr<const HvClientTlsContext> context) { tlsContext = std::move(context); }
    // Sends RST and discards unsent data.
    void abort();
    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }

    HvClientStatus writeAll(const QByteArray& bytes, int timeoutMs);
    // The next line received, without its line feed and untrimmed, as HvLineBuffer hands it out.
    HvLineStatus takeLine(QByteArray* line, qint64 maxSize) { return buffer.takeLine(line, maxSize); }
    // Waits until the socket or stopDescriptor (-1: none) is readable or timeoutMs (-1: no
    // limit) have passed, then takes in one chunk of what the socket holds. Ok also when only
    // the time passed or the stop descriptor turned readable; Closed once the peer has closed.
    HvClientStatus receiveWithin(int timeoutMs, int stopDescriptor);

    // What went wrong in the last call that did not return Ok.
    QByteArray errorText() const { return lastErrorText; }

private:
    HvClientStatus connectToAddress(const struct addrinfo& target, const struct addrinfo* bindTo, int timeoutMs);
    HvClientStatus waitFor(short events, int timeoutMs, const char* what);
    // Until the socket is ready for `events`, the deadline passes or `stopDescriptor` (-1: none) is readable.
    HvClientStatus waitFor(short events, const HvDeadline& deadline, int stopDescriptor, const char* what);
    HvClientStatus startTls(const QByteArray& host, const HvDeadline& deadline, int stopDescriptor);
    HvClientStatus waitForTls(
        HvClientTlsStream::Io io, const HvDeadline& deadline, int stopDescriptor, const char* what);
    HvClientStatus receiveSome();
    HvClientStatus receiveSomeTls();
    HvClientStatus writeAllTls(const QByteArray& bytes, const HvDeadline& deadline);
    HvClientStatus fail(HvClientStatus status, const char* what, int error);

    int fd = -1;
    std::shared_ptr<const HvClientTlsContext> tlsContext;
    std::unique_ptr<HvClientTlsStream> tls;
    HvLineBuffer buffer;
    QByteArray lastErrorText;
};

#endif
