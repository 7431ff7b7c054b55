/*
 * Wraps an HvClient connection and translates its status codes into exit statuses with a readable
 * message. open() connects and then runs the three handshake exchanges; only after it succeeds do
 * sending, receiving and acknowledging make sense. The steps after the handshake share failure(),
 * while connecting and the handshake word their own errors because the same status means something
 * else there. The options are held by reference and the output by pointer, so both have to outlive
 * the session.
 */
#include "clisession.h"

#include "hvclienttext.h"

namespace {

// What a close in each exchange most likely means: the server checks the peer's address on
// accepting, the protocol revision in exchange 2 and the versions in exchange 3.
QByteArray refusalHint(int exchange, const QVector<int32_t>& versions, bool tls)
{
    // The exchange number is the one that was under way when the connection closed; anything other
    // than 1 or 2 is taken as the version exchange.
    switch (exchange) {
    case 1:
        // Under TLS 1.3 a refused client certificate ends the connection only now, and its alert
        // may be lost in the server's reset.
        return "this client's address is not the one the server admits, or the server is busy with another client"
            + QByteArray(tls ? ", or it did not accept this client's certificate" : "");
    case 2:
        return "the server speaks another protocol revision";
    default:
        return "no common version with " + HvClientText::versionList(versions);
    }
}

} // namespace

CliSession::CliSession(const CliOptions& cliOptions, CliOutput* cliOutput)
    : options(cliOptions)
    , output(cliOutput)
{
    connection.setWriteTimeoutMs(cliOptions.timeoutMs);
    connection.setMaxLineSize(cliOptions.maxLineSize);
    if (cliOptions.raw) {
        // The observer captures the output pointer by value rather than the session, and is set
        // before connecting so that the handshake lines are shown too.
        connection.setLineObserver(
            [cliOutput](char direction, const QByteArray& line) { cliOutput->wireLine(direction, line); });
    }
}

CliResult CliSession::open()
{
    const CliResult connected = connect();
    return connected.ok() ? handshake() : connected;
}

CliResult CliSession::connect()
{
    const QByteArray endpoint = endpointText(options.host, options.port);
    // TLS is set up before connecting, and a failure here is a usage error because nothing has
    // been sent yet: the fault lies in the given TLS options.
    if (connection.setTls(options.tls) != HvClientStatus::Ok) {
        return { kExitUsage, "TLS: " + connection.errorText() };
    }
    output->note("connecting to " + endpoint + (options.tls.enabled() ? " over TLS" : ""));
    const HvClientStatus status =
        connection.connectTo(options.host, options.port, options.bindAddress, options.timeoutMs);
    if (status == HvClientStatus::TlsError) {
        return { kExitTls, "TLS with " + endpoint + " failed: " + connection.errorText() };
    }
    if (status != HvClientStatus::Ok) {
        QByteArray reason = connection.errorText();
        // The prefix is nine characters long; without removing it the line would read "cannot
        // connect to HOST:PORT: connect: ..." and say the same thing twice.
        if (reason.startsWith("connect: ")) {
            reason = reason.mid(9);
        }
        return { kExitCannotConnect, "cannot connect to " + endpoint + ": " + reason };
    }
    output->note("connected to " + endpoint);
    return {};
}

CliResult CliSession::handshake()
{
    // The three exchanges share this deadline. With a time-out of 10 s, a first exchange that
    // takes 4 s leaves 6 s for the other two. Connecting has already had a time-out of its own.
    const HvDeadline deadline(options.timeoutMs);
    // Moves on only after the exchange before it succeeded, so after a failure it names the
    // exchange that failed. A close during the second one, for example, gives the hint about the
    // protocol revision.
    int exchange = 1;
    HvClientStatus status = connection.exchange1(deadline.remainingMs());
    if (status == HvClientStatus::Ok) {
        exchange = 2;
        status = connection.exchange2(deadline.remainingMs());
    }
    if (status == HvClientStatus::Ok) {
        exchange = 3;
        status = connection.exchange3(options.versions, nullptr, deadline.remainingMs());
    }
    const QByteArray number = QByteArray::number(exchange);
    switch (status) {
    case HvClientStatus::Ok:
        output->note("handshake done, agreed version " + QByteArray::number(agreedVersion()));
        return {};
    // A close during the handshake counts as a refusal with its own exit status, whereas failure()
    // reports a later close as a protocol error.
    case HvClientStatus::Refused:
        return { kExitHandshakeRefused,
            "handshake refused: the server closed the connection in exchange " + number + " (likely "
                + refusalHint(exchange, options.versions, options.tls.enabled()) + ")" };
    case HvClientStatus::Timeout:
        return { kExitTimeout,
            "no answer to handshake exchange " + number + " within " + secondsText(options.timeoutMs) };
    case HvClientStatus::TlsError:
        // Under TLS 1.3 a server refuses the client's certificate after the client's handshake.
        return { kExitTls, "TLS failed in handshake exchange " + number + ": " + connection.errorText() };
    default:
        return { kExitProtocolError, "handshake failed: " + connection.errorText() };
    }
}

CliResult CliSession::sendRequest(const HvMsg& request, int32_t* id)
{
    const HvClientStatus status = connection.sendRequest(request, id);
    if (status != HvClientStatus::Ok) {
        // Returns before *id is used, so callers should rely on the id only when the result is ok.
        return failure(status, "sending the request");
    }
    output->note("request " + QByteArray::number(*id) + " " + HvClientText::quoted(request.name()) + " sent");
    return {};
}

CliResult CliSession::receive(HvMsg* msg, const HvDeadline& deadline, const QByteArray& awaited)
{
    // The -1 stands where receiveUntilStopped() passes the stop descriptor: this wait watches for
    // no stop signal.
    const HvClientStatus status = connection.waitMsg(msg, HvClientWait { deadline, -1 });
    if (status != HvClientStatus::Ok) {
        return failure(status, "waiting for " + awaited);
    }
    return {};
}

CliResult CliSession::receiveUntilStopped(HvMsg* msg, const std::optional<HvDeadline>& deadline,
    const CliStopSignals& stop, const QByteArray& awaited, bool* stopped)
{
    const HvClientStatus status = connection.waitMsg(msg, HvClientWait { deadline, stop.descriptor() });
    *stopped = status == HvClientStatus::Stopped;
    // A stop is a success, not a failure, so an ok result alone does not mean that msg was filled;
    // the caller has to look at *stopped first.
    if (status == HvClientStatus::Ok || *stopped) {
        return {};
    }
    return failure(status, "waiting for " + awaited);
}

CliResult CliSession::acknowledge(const HvMsg& msg)
{
    const QByteArray what = QByteArray(HvMsg::typeName(msg.type())) + " " + QByteArray::number(msg.id());
    // Withholding the ACK returns an ok result, so callers carry on as if it had been sent.
    if (options.noAck) {
        output->note("no ACK sent for " + what);
        return {};
    }
    if (msg.type() == SIG && msg.id() == 0) {
        // A server that writes no id on a SIG leaves nothing true to acknowledge.
        output->error("SIG " + HvClientText::quoted(msg.name()) + " carries no id: not acknowledged");
        return {};
    }
    const HvClientStatus status = connection.sendAck(msg);
    return status == HvClientStatus::Ok ? CliResult() : failure(status, "acknowledging " + what);
}

QByteArray CliSession::secondsText(int ms)
{
    // Dividing by 1000.0 keeps the fraction, and the 'g' format drops trailing zeros: 1500 becomes
    // "1.5 s", not "1.500000 s".
    return QByteArray::number(ms / 1000.0, 'g', 10) + " s";
}

// The phrase in during has to read well both after "time-out" and after "while": "waiting for a
// message" gives "time-out waiting for a message (10 s)" or "the server closed the connection
// while waiting for a message".
CliResult CliSession::failure(HvClientStatus status, const QByteArray& during) const
{
    switch (status) {
    case HvClientStatus::Timeout:
        return { kExitTimeout, "time-out " + during + " (" + secondsText(options.timeoutMs) + ")" };
    case HvClientStatus::Closed:
        return { kExitProtocolError, "the server closed the connection while " + during };
    case HvClientStatus::TlsError:
        return { kExitTls, "TLS failed while " + during + ": " + connection.errorText() };
    default:
        return { kExitProtocolError, "protocol error while " + during + ": " + connection.errorText() };
    }
}
