#ifndef HVSTLSSESSION_H
#define HVSTLSSESSION_H

#include <QByteArray>
#include <QtGlobal>

struct bio_st;
struct ssl_st;

class HvLineBuffer;
class HvTlsContext;

// TLS over bytes that the caller carries: what the socket read goes in, the plaintext comes out
// into the line buffer, and what TLS has to send waits in takeOutgoing(). The engine reads its
// socket itself (see HvPeerSocket), so TLS runs over memory buffers rather than over a socket of
// its own: the end of the client's stream stays the engine's to see.
class HvTlsSession
{
public:
    enum class Result {
        Ok,
        // The client's close_notify: it sends nothing more.
        Closed,
        Failed,
    };

    HvTlsSession(ssl_st* ssl, const HvTlsContext& context);
    ~HvTlsSession();
    HvTlsSession(const HvTlsSession&) = delete;
    HvTlsSession& operator=(const HvTlsSession&) = delete;

    // Takes the client's bytes: the handshake's, then records whose plaintext goes to `plain`.
    Result receive(const char* data, qint64 size, HvLineBuffer& plain);
    // Encrypts plaintext for the client; false when the session is broken.
    bool send(const char* data, qint64 size);
    // Queues the close_notify, once.
    void close();
    // The bytes TLS has made for the client since the last call.
    QByteArray takeOutgoing();

    bool established() const { return handshakeDone; }
    bool failed() const { return !failureText.isEmpty(); }
    // Why the session failed, in words.
    const QByteArray& failure() const { return failureText; }
    // The version, the cipher and the client's certificate, for the log.
    QByteArray description() const;

    // From the verification callback: why the client's certificate was refused.
    void noteVerifyFailure(const QByteArray& reason);
    const HvTlsContext& settings() const { return context; }

private:
    Result fail(int sslError);

    ssl_st* const ssl;
    bio_st* const incoming;
    bio_st* const outgoing;
    const HvTlsContext& context;
    bool handshakeDone = false;
    bool closing = false;
    QByteArray verifyFailure;
    QByteArray failureText;
};

#endif
