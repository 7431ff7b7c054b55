// The "tls" settings: the server's certificate and key, the client CA and the pinned fingerprints,
// each checked before a client can come.
#include "hvstlsconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "halvo_server.h"
#include "hvlog.h"
#include "hvlogescape.h"
#include "hvsconfig.h"
#include "hvstlscontext.h"

namespace {

constexpr int kFingerprintHexDigits = 64;

struct HvSslContextOwner
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ~HvSslContextOwner() { SSL_CTX_free(context); }
    SSL_CTX* release() { return std::exchange(context, nullptr); }
};

QString settingPath(const QSettings& settings, const char* key, const QString& baseDir)
{
    const QString value = settings.value(QLatin1String(key)).toString();
    return value.isEmpty() ? value : QDir(baseDir).absoluteFilePath(value);
}

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

void configureProtocol(SSL_CTX* context)
{
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A client may not renegotiate (a way to make the server work hard at will), and no session is
    // resumed: one client at a time gains nothing from tickets or a cache.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

void readCertificate(const QSettings& settings, SSL_CTX* context, const QString& path)
{
    if (SSL_CTX_use_certificate_chain_file(context, nativePath(path).constData()) != 1) {
        hvRefuseSetting(settings, "tls/certificate", QStringLiteral("a readable PEM certificate is required"),
            "TLS certificate is incorrect", HVS_ERR_CONFIG_TLS_CERTIFICATE);
    }
    X509* certificate = SSL_CTX_get0_certificate(context);
    // A certificate that no client would accept is an error now, not a failed handshake later.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0
        || X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
        hvRefuseSetting(settings, "tls/certificate", QStringLiteral("a certificate valid now is required"),
            "TLS certificate is expired", HVS_ERR_CONFIG_TLS_EXPIRED);
    }
}

void warnIfKeyIsShared(const QString& path)
{
    struct stat info
    {
    };
    if (::stat(nativePath(path).constData(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        HV_LOG(WARNING, "HvServer::HvServer")
            << "TLS private key is readable by others: \"" << hvLogEscaped(path.toUtf8()) << "\" (chmod 600 it)";
    }
}

// A library must not ask at the terminal: a key under a passphrase is refused as unreadable.
int refusePassphrase(char*, int, int, void*)
{
    return 0;
}

EVP_PKEY* loadPrivateKey(const QString& path)
{
    BIO* file = BIO_new_file(nativePath(path).constData(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, refusePassphrase, nullptr);
    BIO_free(file);
    return key;
}

// The key's text never reaches the log: only its path is named.
void readPrivateKey(const QSettings& settings, SSL_CTX* context, const QString& path)
{
    EVP_PKEY* key = loadPrivateKey(path);
    if (key == nullptr) {
        hvRefuseSetting(settings, "tls/private_key", QStringLiteral("a readable PEM private key is required"),
            "TLS private key is incorrect", HVS_ERR_CONFIG_TLS_PRIVATE_KEY);
    }
    warnIfKeyIsShared(path);
    const bool matches = X509_check_private_key(SSL_CTX_get0_certificate(context), key) == 1
        && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    if (!matches) {
        hvRefuseSetting(settings, "tls/private_key", QStringLiteral("the private key of tls/certificate is required"),
            "TLS private key does not match the certificate", HVS_ERR_CONFIG_TLS_KEY_MISMATCH);
    }
}

void readClientCa(const QSettings& settings, SSL_CTX* context, const QString& path)
{
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(nativePath(path).constData());
    if (names == nullptr || SSL_CTX_load_verify_locations(context, nativePath(path).constData(), nullptr) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        hvRefuseSetting(settings, "tls/client_ca", QStringLiteral("a readable PEM file of CA certificates is required"),
            "TLS client CA is incorrect", HVS_ERR_CONFIG_TLS_CLIENT_CA);
    }
    // Tells the client which CA its certificate must come from.
    SSL_CTX_set_client_CA_list(context, names);
}

bool parseFingerprint(QString text, HvTlsContext::Fingerprint* digest)
{
    // The form that "openssl x509 -fingerprint" prints is taken too.
    text = text.trimmed().remove(QLatin1Char(':'));
    if (text.size() != kFingerprintHexDigits) {
        return false;
    }
    for (const QChar digit : text) {
        if (!std::isxdigit(static_cast<unsigned char>(digit.toLatin1())) || digit.unicode() > 0x7f) {
            return false;
        }
    }
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    std::copy(bytes.begin(), bytes.end(), digest->begin());
    return true;
}

std::vector<HvTlsContext::Fingerprint> readPins(const QSettings& settings)
{
    const QVariant value = settings.value(QStringLiteral("tls/client_fingerprints"));
    if (!value.isValid()) {
        return {};
    }
    // The INI reader splits a value at its commas.
    const QStringList texts =
        value.type() == QVariant::StringList ? value.toStringList() : value.toString().split(QLatin1Char(','));
    std::vector<HvTlsContext::Fingerprint> pins;
    for (const QString& text : texts) {
        HvTlsContext::Fingerprint digest {};
        if (!parseFingerprint(text, &digest)) {
            hvRefuseSetting(settings, "tls/client_fingerprints",
                QStringLiteral("comma-separated SHA-256 fingerprints of 64 hex digits are required"),
                "TLS client fingerprint is incorrect", HVS_ERR_CONFIG_TLS_FINGERPRINT);
        }
        pins.push_back(digest);
    }
    return pins;
}

// Any key of the section, a misspelt one too: a slip in a key's name must not leave the server
// speaking plaintext where TLS was meant.
bool hasTlsSetting(const QSettings& settings)
{
    const QStringList keys = settings.allKeys();
    return std::any_of(
        keys.begin(), keys.end(), [](const QString& key) { return key.startsWith(QLatin1String("tls/")); });
}

void requirePair(const QSettings& settings, const QString& certificate, const QString& key)
{
    const char* missing = certificate.isEmpty() ? "tls/certificate" : key.isEmpty() ? "tls/private_key" : nullptr;
    if (missing != nullptr) {
        hvRefuseSetting(settings, missing,
            QStringLiteral("tls/certificate and tls/private_key are both required for TLS"),
            "TLS certificate and private key are incomplete", HVS_ERR_CONFIG_TLS_INCOMPLETE);
    }
}

} // namespace

std::shared_ptr<const HvTlsContext> hvReadTlsConfig(const QSettings& settings, const QString& baseDir)
{
    if (!hasTlsSetting(settings)) {
        return nullptr;
    }
    const QString certificate = settingPath(settings, "tls/certificate", baseDir);
    const QString key = settingPath(settings, "tls/private_key", baseDir);
    const QString clientCa = settingPath(settings, "tls/client_ca", baseDir);
    requirePair(settings, certificate, key);
    HvSslContextOwner owner;
    if (owner.context == nullptr) {
        throw std::bad_alloc();
    }
    configureProtocol(owner.context);
    readCertificate(settings, owner.context, certificate);
    readPrivateKey(settings, owner.context, key);
    if (settings.contains(QStringLiteral("tls/client_ca"))) {
        readClientCa(settings, owner.context, clientCa);
    }
    std::vector<HvTlsContext::Fingerprint> pins = readPins(settings);
    HV_LOG(INFO, "HvServer::HvServer") << "TLS: certificate \"" << hvLogEscaped(certificate.toUtf8())
                                       << "\", client CA "
                                       << (clientCa.isEmpty() ? QByteArray("none")
                                                              : "\"" + hvLogEscaped(clientCa.toUtf8()) + "\"")
                                       << ", pinned client fingerprints " << int(pins.size());
    // What the loading left in the thread's error queue must not name a later session's fault.
    ERR_clear_error();
    const bool withClientCa = !clientCa.isEmpty();
    return std::make_shared<const HvTlsContext>(owner.release(), withClientCa, std::move(pins));
}
