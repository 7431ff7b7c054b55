#include "tlsmaterials.h"

#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tlstest {

TlsMaterials::TlsMaterials()
{
    // Through argv, not a shell line: the directory's name is never parsed.
    std::string script = HV_TLS_CERT_SCRIPT;
    std::string shell = "bash";
    std::string target = dir.path();
    std::vector<char*> argv { shell.data(), script.data(), target.data(), nullptr };
    pid_t child = -1;
    if (::posix_spawnp(&child, "bash", nullptr, nullptr, argv.data(), environ) != 0)
        return;
    int status = 0;
    made = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QByteArray TlsMaterials::fingerprint(const std::string& name) const
{
    std::ifstream in(dir.file(name + ".sha256"));
    std::string text;
    in >> text;
    return QByteArray::fromStdString(text);
}

QList<QPair<QByteArray, QByteArray>> serverKeys(
    const TlsMaterials& materials, bool withClientCa, const QByteArray& pins)
{
    QList<QPair<QByteArray, QByteArray>> keys {
        { "tls/certificate", QByteArray::fromStdString(materials.pem("server")) },
        { "tls/private_key", QByteArray::fromStdString(materials.key("server")) },
    };
    if (withClientCa)
        keys.append({ "tls/client_ca", QByteArray::fromStdString(materials.pem("ca")) });
    if (!pins.isEmpty())
        keys.append({ "tls/client_fingerprints", pins });
    return keys;
}

} // namespace tlstest
