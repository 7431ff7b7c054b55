#ifndef HVCLIENT_H
#define HVCLIENT_H

#include <QByteArray>
#include <QVector>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "hvclientmsg.h"
#include "hvclientsocket.h"
#include "hvclientstatus.h"
#include "hvdeadline.h"
#include "hvmsg.h"
#include "hvwire.h"

// What ends a wait for a line besides the line itself.
struct HvClientWait
{
    // None: no time limit.
    std::optional<HvDeadline> deadline;
    // A descriptor that turns readable when the caller wants the wait to end, such as the read
    // end of a self-pipe that a signal handler writes to; -1 for none. The wait then ends with
    // Stopped.
    int stopDescriptor = -1;
};

// The client side of the line protocol over one TCP connection, with blocking calls that
// each have a time-out. Every handshake exchange is a step of its own, and raw lines can be
// written and read, so that a caller can also misbehave on purpose.
//
// Ids: requests sent with sendRequest get the odd ids 1, 3, 5, ... The server stamps the REQ,
// RES and SIG messages it sends with its own ids, which run on across connections, and each
// line carries its id, so sendAck names exactly the message read. A SIG without an id (from a
// server that does not write one) keeps id 0: its real id cannot be known, and a wrong guess
// would report as delivered a message the client never received, so it is best not acknowledged.
//
// Every read goes through one loop that holds at most one line of the line limit, taken in chunks,
// and looks at its deadline and stop descriptor after every line and every chunk: a server that
// floods the client, or sends one endless line, cannot keep it past its time or its memory bound.
class HvClient
{
public:
    static constexpr int kDefaultKeepAliveIntervalMs = 4000;
    static constexpr int kDefaultWriteTimeoutMs = 5000;
    // The server's default: the longest line, without its line feed, that is read.
    static constexpr qint64 kDefaultMaxLineSize = HvWire::kDefaultMaxLineSize;

    // Sees every line written by writeLine and sendMsg (direction '>') and every line read
    // (direction '<', trimmed as readLine returns it), keep-alives and handshake included,
    // without its line feed. The bytes of writeRaw are not lines and are not shown.
    using LineObserver = std::function<void(char direction, const QByteArray& line)>;

    // TLS for the connections made from now on (see HvClientTlsConfig); a config that is not
    // enabled turns it off. The files are read here: a TlsError names the one refused.
    HvClientStatus setTls(const HvClientTlsConfig& config);
    // Connecting resets the request ids, the agreed version and the keep-alive clock. With TLS,
    // the TLS handshake and the server's certificate check are part of it, within timeoutMs.
    HvClientStatus connectTo(
        const QByteArray& host, uint16_t port, const QByteArray& bindAddress = {}, int timeoutMs = 5000);
    void close() { socket.close(); }
    void abort() { socket.abort(); }
    bool isOpen() const { return socket.isOpen(); }
    int descriptor() const { return socket.descriptor(); }
    // What went wrong in the last call that did not return Ok; what the peer sent is quoted in
    // it as HvClientText::quoted() quotes, so the text is one line that is safe to show.
    QByteArray errorText() const { return lastErrorText; }

    // Raw I/O. Writes give up after the write time-out.
    HvClientStatus writeRaw(const QByteArray& bytes);
    // Writes the content (Base64url-encoded when encode is true) and one line feed.
    HvClientStatus writeLine(const QByteArray& content, bool encode);
    // The next line as received: line feed removed, white space trimmed, not decoded. A line
    // already received is handed out even when timeoutMs is 0; so are those that arrived before
    // the peer closed, after which the result is Closed. A line longer than the line limit, or
    // an unended one that has grown past it, is a ProtocolError.
    HvClientStatus readLine(QByteArray* line, int timeoutMs);

    // Handshake. A server that closes the connection instead of answering gives Refused;
    // an answer other than the expected one gives ProtocolError.
    // Exchange 1: the raw line qiv_YQ, answered by the same raw line.
    HvClientStatus exchange1(int timeoutMs);
    // Exchange 2: the encoded payload "aqiv_2.0", answered by the same encoded line.
    HvClientStatus exchange2(int timeoutMs);
    // Exchange 3: an SRQ named "version" (version field 0, the given id) whose parameter
    // "version" is the I32 array of versions; the answer must be an SRS with reqId srqId and
    // the I32 parameter "version", the agreed version: one of those offered, never 0 (which
    // stands for none). Another version is a ProtocolError.
    HvClientStatus exchange3(
        const QVector<int32_t>& versions, int32_t* agreedVersion, int timeoutMs, int32_t srqId = 1);
    // The three exchanges, each with timeoutMs; failedExchange (optional) receives the
    // number of the exchange that did not succeed, or 0.
    HvClientStatus handshake(
        const QVector<int32_t>& versions, int32_t* agreedVersion, int timeoutMs, int* failedExchange = nullptr);
    // 0 until exchange 3 has succeeded.
    int32_t agreedVersion() const { return negotiatedVersion; }

    // Messages, each an encoded line of the format tag and the JSON text.
    HvClientStatus sendMsg(const HvMsg& msg);
    // Reads (as readLine does) and decodes one message; a line that is not a valid message is a
    // ProtocolError. jsonText (optional) receives the JSON text as received.
    HvClientStatus readMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText = nullptr);
    // The ACK the server would write: id 0, version and name of msg, reqId = msg's id,
    // error code 0, empty error text. ProtocolError for an empty msg or an ACK.
    HvClientStatus sendAck(const HvMsg& msg);
    HvClientStatus sendAlive();
    // Stamps the next odd id (also written to *id, when given) and sends.
    HvClientStatus sendRequest(HvMsg req, int32_t* id = nullptr);
    // Like readMsg, but skips keep-alives and writes one itself whenever the client has sent
    // nothing for the keep-alive interval, so that a long wait does not look like a dead peer.
    HvClientStatus waitMsg(HvMsg* msg, int timeoutMs, QByteArray* jsonText = nullptr);
    // The same until the wait's deadline, if any, or its stop request.
    HvClientStatus waitMsg(HvMsg* msg, const HvClientWait& wait, QByteArray* jsonText = nullptr);

    void setKeepAliveIntervalMs(int intervalMs);
    void setWriteTimeoutMs(int timeoutMs);
    // At least 1, at most HvWire::kLargestMaxLineSize.
    void setMaxLineSize(qint64 size);
    // An empty observer (the default) sees nothing.
    void setLineObserver(LineObserver observer) { lineObserver = std::move(observer); }

private:
    using Clock = std::chrono::steady_clock;

    // What the read loop hands out.
    enum class Reading {
        Line,
        Message,
        // Messages other than keep-alives, with keep-alives of its own sent when due.
        UserMessage,
    };

    // Writes the line as it stands and reads the answer.
    HvClientStatus exchangeLine(int exchange, const QByteArray& line, QByteArray* answer, int timeoutMs);
    // Writes the line and its line feed.
    HvClientStatus writeWholeLine(const QByteArray& line);
    // The read loop: the next line (and for Message and UserMessage its message) within the wait.
    HvClientStatus receive(
        Reading reading, const HvClientWait& wait, QByteArray* line, HvMsg* msg, QByteArray* jsonText);
    // The next line held within the line limit, trimmed and shown to the observer.
    HvLineStatus takeHeldLine(QByteArray* line);
    // Sends a keep-alive when one is due (UserMessage), then waits for input until the deadline,
    // the next keep-alive or the stop request, and takes in a chunk.
    HvClientStatus awaitInput(Reading reading, const HvClientWait& wait);
    HvClientStatus decodeMsg(const QByteArray& line, HvMsg* msg, QByteArray* jsonText);
    int keepAliveDueInMs() const;
    HvClientStatus result(HvClientStatus status);
    HvClientStatus failure(HvClientStatus status, const QByteArray& text);
    HvClientStatus protocolError(const QByteArray& text) { return failure(HvClientStatus::ProtocolError, text); }

    HvClientSocket socket;
    QByteArray lastErrorText;
    int32_t negotiatedVersion = 0;
    int32_t lastRequestId = -1;
    int keepAliveIntervalMs = kDefaultKeepAliveIntervalMs;
    int writeTimeoutMs = kDefaultWriteTimeoutMs;
    qint64 maxLineSize = kDefaultMaxLineSize;
    Clock::time_point lastWrite = Clock::now();
    LineObserver lineObserver;
};

#endif
