#ifndef TLSFRONT_H
#define TLSFRONT_H

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "hvtesttempdir.h"

// A TLS server in front of a plain one, for testing clients' TLS: it accepts one connection on a
// loopback address, goes through the TLS handshake as a server, then relays the bytes both ways
// to the plain server on backendPort (a ScriptedServer) until either side ends. Every wait is
// bounded; finish() (or the destructor) waits for the relay to end.
class TlsFront
{
public:
    struct Settings
    {
        std::string certificateFile;
        std::string keyFile;
        // When set, the client must present a certificate that chains to this CA.
        std::string clientCaFile;
        const char* address = "127.0.0.1";
    };

    TlsFront(const Settings& settings, uint16_t backendPort);
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    ~TlsFront();

    uint16_t port() const { return listenPort; }
    void finish();
    // After finish(): whether the TLS handshake succeeded, and the common name of the client's
    // certificate (empty when it showed none).
    bool handshakeDone() const { return handshaken; }
    QByteArray clientName() const { return clientCommonName; }

private:
    void run(const Settings& settings, uint16_t backendPort);

    int listenFd = -1;
    uint16_t listenPort = 0;
    std::atomic<bool> handshaken { false };
    QByteArray clientCommonName;
    std::thread relayThread;
};

// The certificates of tests/support/tls/make-certs.sh, made once per process in a temporary
// directory; path("server.pem") is the file's path.
class TlsTestCerts
{
public:
    static const TlsTestCerts& get();
    std::string path(const char* name) const { return directory + "/" + name; }
    // The contents of a .sha256 file: the fingerprint as hex digits.
    QByteArray fingerprint(const char* name) const;

private:
    TlsTestCerts();

    hvtest::TempDir folder;
    std::string directory;
};

#endif
