#ifndef E2E_FAST_TLS_H
#define E2E_FAST_TLS_H

#include <openssl/types.h>
#include <string>

// One OpenSSL context for every connection of a run, so that loading the files is not timed as
// part of a handshake.
class E2eFastTlsContext
{
public:
    E2eFastTlsContext() = default;
    E2eFastTlsContext(const E2eFastTlsContext&) = delete;
    E2eFastTlsContext& operator=(const E2eFastTlsContext&) = delete;
    ~E2eFastTlsContext();

    // The server is verified by `caFile`; a client certificate is presented when
    // `certificateFile` is set. False, with the reason in `error`, when a file cannot be used.
    bool load(const std::string& caFile, const std::string& certificateFile, const std::string& privateKeyFile,
        std::string* error);
    SSL_CTX* get() const { return context; }

private:
    SSL_CTX* context = nullptr;
};

// OpenSSL's queued errors in one line, emptying the queue.
std::string e2eTlsErrorText();

#endif
