#ifndef CLIEXIT_H
#define CLIEXIT_H

#include <QByteArray>

// Exit status of halvo-client; the usage text documents them.
enum CliExit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitCannotConnect = 2,
    kExitHandshakeRefused = 3,
    kExitTimeout = 4,
    kExitProtocolError = 5,
    kExitErrorAnswer = 6,
    kExitTls = 7,
};

// How a command ended: the exit status and, unless it is kExitOk, the one line for stderr.
struct CliResult
{
    int code = kExitOk;
    QByteArray message;

    bool ok() const { return code == kExitOk; }
};

#endif
