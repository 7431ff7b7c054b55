#include "e2e_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes the whole text as a decimal number or leaves value alone. The upper limit fits an int, and
// strtol's clamped result for an overflow lies beyond it.
bool toInt(const char* text, int minimum, int* value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < minimum || parsed > 1000000000)
        return false;
    *value = int(parsed);
    return true;
}

bool parseOne(const std::string& name, const char* value, E2eOptions* options)
{
    int number = 0;
    if (name == "--host") {
        options->host = value;
        return true;
    }
    if (name == "--mode") {
        options->pipe = std::strcmp(value, "pipe") == 0;
        return options->pipe || std::strcmp(value, "rtt") == 0;
    }
    if (name == "--port" && toInt(value, 1, &number) && number <= 65535) {
        options->port = uint16_t(number);
        return true;
    }
    if (name == "-n")
        return toInt(value, 1, &options->requests);
    if (name == "--window")
        return toInt(value, 1, &options->window);
    if (name == "--payload")
        return toInt(value, 0, &options->payloadBytes);
    if (name == "--kind") {
        options->binary = std::strcmp(value, "bin") == 0;
        return options->binary || std::strcmp(value, "str") == 0;
    }
    if (name == "--timeout")
        return toInt(value, 1, &options->timeoutSeconds);
    if (name == "--handshakes")
        return toInt(value, 1, &options->handshakes);
    if (name == "--tls-ca")
        options->tlsCaFile = value;
    else if (name == "--tls-cert")
        options->tlsCertificateFile = value;
    else if (name == "--tls-key")
        options->tlsPrivateKeyFile = value;
    else
        return false;
    return *value != '\0';
}

} // namespace

bool parseE2eOptions(int argc, char** argv, const char* program, E2eOptions* options)
{
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !parseOne(argv[i], argv[i + 1], options)) {
            std::fprintf(stderr,
                "usage: %s --port P [--host A] [--mode rtt|pipe] [-n N] [--window W] "
                "[--payload BYTES] [--kind str|bin] [--timeout S] [--handshakes N] "
                "[--tls-ca FILE [--tls-cert FILE --tls-key FILE]]\n",
                program);
            return false;
        }
    }
    if (options->port == 0) {
        std::fprintf(stderr, "%s: --port is required\n", program);
        return false;
    }
    if (options->tlsCertificateFile.empty() != options->tlsPrivateKeyFile.empty()
        || (!options->tlsCertificateFile.empty() && options->tlsCaFile.empty())) {
        std::fprintf(stderr, "%s: --tls-cert and --tls-key go together, and with --tls-ca\n", program);
        return false;
    }
    return true;
}
