#include "e2e_fast_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

E2eFastTlsContext::~E2eFastTlsContext()
{
    SSL_CTX_free(context);
}

bool E2eFastTlsContext::load(const std::string& caFile, const std::string& certificateFile,
    const std::string& privateKeyFile, std::string* error)
{
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *error = "no TLS context: " + e2eTlsErrorText();
        return false;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The client appends to its output between writes that the socket took only in part.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        *error = "CA " + caFile + ": " + e2eTlsErrorText();
        return false;
    }
    if (certificateFile.empty())
        return true;
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1) {
        *error = "client certificate " + certificateFile + ": " + e2eTlsErrorText();
        return false;
    }
    return true;
}

std::string e2eTlsErrorText()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        if (!text.empty())
            text += "; ";
        text += reason;
    }
    return text.empty() ? "no reason given" : text;
}
