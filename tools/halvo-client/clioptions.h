#ifndef CLIOPTIONS_H
#define CLIOPTIONS_H

#include <QByteArray>
#include <QList>
#include <QVector>

#include <climits>
#include <cstdint>
#include <optional>

#include "hvclienttls.h"
#include "hvwire.h"

enum class CliCommand { Connect, Request, Requests, Listen, Decode };

struct CliOptions
{
    static constexpr int kDefaultTimeoutMs = 10000;
    // "--timeout 0": no limit (about 24 days, which no step of a session reaches).
    static constexpr int kNoTimeLimitMs = INT_MAX;

    QByteArray host;
    uint16_t port = 0;
    QByteArray bindAddress;
    // --tls-ca, --tls-fingerprint, --tls-cert, --tls-key; plain TCP without the first two.
    HvClientTlsConfig tls;
    QVector<int32_t> versions { 1, 2, 3 };
    int timeoutMs = kDefaultTimeoutMs;
    // The longest line taken from the server, the server's own default unless given.
    qint64 maxLineSize = HvWire::kDefaultMaxLineSize;
    bool verbose = false;
    bool json = false;
    bool raw = false;
    bool noAck = false;
    // Version field of the requests; the agreed version when not given.
    std::optional<int32_t> requestVersion;
    // Messages after which listen stops; 0 for no limit.
    int count = 0;
    CliCommand command = CliCommand::Connect;
    QByteArray requestName;
    QList<QByteArray> params;
    // What decode reads; empty or "-" for the standard input.
    QByteArray decodeFile;
    // The options given, by their long names.
    QList<QByteArray> given;

    bool has(const char* longName) const { return given.contains(longName); }
};

enum class CliParse { Run, Help, Version, Bad };

// Parses the arguments after the program name. Options may come anywhere, as --opt VALUE or
// --opt=VALUE (-W VALUE for --timeout); after "--" every argument is positional. Bad comes
// with the reason in *error.
CliParse parseCommandLine(const QList<QByteArray>& args, CliOptions* options, QByteArray* error);

// HOST:PORT, or [IPV6]:PORT.
bool parseEndpoint(const QByteArray& text, QByteArray* host, uint16_t* port);
QByteArray endpointText(const QByteArray& host, uint16_t port);

#endif
