#ifndef TLSMATERIALS_H
#define TLSMATERIALS_H

#include <QByteArray>
#include <QList>
#include <QPair>

#include <string>

#include "hvtesttempdir.h"

namespace tlstest {

// The certificates of make-test-certs.sh, made afresh in a temporary directory: "ca" with
// "server" and "client", "otherca" with "otherclient", "expiredclient" and "expiredserver" of
// "ca", a self-signed "selfclient", and "stray.key" of no certificate.
class TlsMaterials
{
public:
    TlsMaterials();
    // False when the openssl command failed; the test should stop.
    bool ready() const { return made; }
    // NAME.pem, or a file of the directory by its own name ("stray.key").
    std::string pem(const std::string& name) const { return dir.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir.file(name + ".key"); }
    // The SHA-256 fingerprint of NAME.pem, 64 hex digits.
    QByteArray fingerprint(const std::string& name) const;
    const std::string& directory() const { return dir.path(); }

private:
    hvtest::TempDir dir;
    bool made = false;
};

// The "tls" keys of a server with the "server" certificate, requiring a client certificate of
// "ca" when withClientCa, and pinning `pins` (comma-separated) when not empty.
QList<QPair<QByteArray, QByteArray>> serverKeys(
    const TlsMaterials& materials, bool withClientCa = true, const QByteArray& pins = QByteArray());

} // namespace tlstest

#endif
