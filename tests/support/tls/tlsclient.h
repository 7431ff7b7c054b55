#ifndef TLSCLIENT_H
#define TLSCLIENT_H

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>

#include "hvmsg.h"
#include "hvwire.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tlstest {

// Who the client says it is: a certificate and its key, or nobody.
struct TlsIdentity
{
    std::string certificate;
    std::string key;
};

// A TLS client for the tests only, on a loopback TCP connection with OpenSSL over it, able to do
// what a real client does (present a certificate, speak the protocol) and what a hostile one does
// (stop after its hello, send plaintext or garbage, half-close). Every wait has a time-out.
class TlsClient
{
public:
    // TCP to 127.0.0.1:port; nothing sent yet. Null when the connection failed.
    static std::unique_ptr<TlsClient> open(uint16_t port);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The TLS handshake, trusting `caFile` for the server and presenting `identity`. With TLS 1.3
    // a refused client certificate shows only when the server's alert is read: see waitClosed().
    bool startTls(const std::string& caFile, const TlsIdentity& identity, std::string* error);
    // Sends the ClientHello, and nothing more.
    bool sendHelloOnly(const std::string& caFile);
    // The protocol's three exchanges over TLS; false with the reason.
    bool protocolHandshake(std::string* error);

    // Bytes over TLS once it runs, else on the socket as they are.
    bool write(const QByteArray& bytes);
    // Bytes on the socket as they are, past TLS.
    bool writeRaw(const QByteArray& bytes);
    // The next line the server sent, without its line feed; false after timeoutMs or at the end.
    bool readLine(QByteArray* line, int timeoutMs);
    // The next message (the empty record for a line that holds none); false as readLine.
    bool readMessage(HvMsg* msg, int timeoutMs);
    // True when the server ends the connection (its close, alert or reset) within timeoutMs;
    // whatever arrives before is read and dropped.
    bool waitClosed(int timeoutMs);
    // Shuts down the sending side, after a close_notify when asked.
    void shutdownWrite(bool closeNotify);
    int descriptor() const { return fd; }

private:
    explicit TlsClient(int descriptor);
    bool configure(const std::string& caFile, const TlsIdentity& identity);
    // Waits for the socket to be readable (or writable); false after the deadline.
    bool waitFor(bool writable, int timeoutMs) const;
    enum class Fill { Data, Again, Closed };
    Fill fill(int timeoutMs);

    int fd = -1;
    ssl_ctx_st* context = nullptr;
    ssl_st* ssl = nullptr;
    HvLineBuffer received;
};

} // namespace tlstest

#endif
