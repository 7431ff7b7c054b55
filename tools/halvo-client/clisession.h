#ifndef CLISESSION_H
#define CLISESSION_H

#include <QByteArray>

#include <cstdint>
#include <optional>

#include "cliexit.h"
#include "clioptions.h"
#include "clioutput.h"
#include "clistopsignals.h"
#include "hvclient.h"
#include "hvdeadline.h"

// One connection as the commands use it: connecting and the handshake, sending, receiving and
// acknowledging, with every failure turned into an exit status and its line. The connection
// is closed (FIN after what was written) when the session ends.
class CliSession
{
public:
    CliSession(const CliOptions& cliOptions, CliOutput* cliOutput);

    // Connects and goes through the handshake, each within the time-out.
    CliResult open();
    int32_t agreedVersion() const { return connection.agreedVersion(); }
    // A deadline for one step, after the --timeout option.
    HvDeadline stepDeadline() const { return HvDeadline(options.timeoutMs); }
    HvClient* client() { return &connection; }

    // Stamps the request's id (written to *id) and sends it.
    CliResult sendRequest(const HvMsg& request, int32_t* id);
    // The next message other than a keep-alive; awaited names it for a failure's line.
    CliResult receive(HvMsg* msg, const HvDeadline& deadline, const QByteArray& awaited);
    // The same for a command that runs until it is stopped: without a deadline it waits for as
    // long as it takes, keeping the link alive, and it ends early, with *stopped set, once a
    // stop signal has arrived.
    CliResult receiveUntilStopped(HvMsg* msg, const std::optional<HvDeadline>& deadline, const CliStopSignals& stop,
        const QByteArray& awaited, bool* stopped);
    // Acknowledges a message from the server, unless --no-ack.
    CliResult acknowledge(const HvMsg& msg);

    // "10 s", "0.5 s": the time-out as the failure lines show it.
    static QByteArray secondsText(int ms);

private:
    CliResult connect();
    CliResult handshake();
    CliResult failure(HvClientStatus status, const QByteArray& during) const;

    const CliOptions& options;
    CliOutput* output;
    HvClient connection;
};

#endif
