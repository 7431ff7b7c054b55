// Load client for the benchmarks that stays faster than the servers it measures: one thread, no
// Qt, requests encoded from a prefix encoded once, and every read pass answered by one write of
// the ACKs it calls for and the requests the window lets go. Options, exit codes and the output
// line are e2e_client's; each request must get its ACK, then its RES echoing its parameters, and
// each RES is acknowledged. Latency runs from the write that carried a request to the read that
// brought its RES. With --tls-ca it speaks TLS; with --handshakes it times connections instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_fast_lines.h"
#include "e2e_fast_socket.h"
#include "e2e_fast_tls.h"
#include "e2e_latency.h"
#include "e2e_options.h"

namespace {

using Clock = std::chrono::steady_clock;
using E2eFastLines::ServerMessage;
using E2eFastLines::ServerType;

enum ExitCode { Ok = 0, ProtocolFailure = 1, Usage = 2, TimedOut = 3, ConnectionFailure = 4 };

constexpr std::size_t kMaxLineBytes = std::size_t { 64 } << 20;
constexpr auto kHandshakeLimit = std::chrono::seconds(5);

enum class SlotState : unsigned char { Free, Sent, Acked };

struct Slot
{
    Clock::time_point sentAt;
    SlotState state = SlotState::Free;
};

// The same bytes as e2e_client's payload, so that both clients load the servers alike.
std::string makePayload(const E2eOptions& options)
{
    std::string payload(std::size_t(options.payloadBytes), 'x');
    if (options.binary) {
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7 + (i >> 8));
    }
    return payload;
}

// Room for every request in flight, so that a slot is free again before its sequence comes round.
std::size_t ringSize(const E2eOptions& options)
{
    const std::size_t inFlight = std::size_t(options.pipe ? std::min(options.window, options.requests) : 1);
    std::size_t size = 1;
    while (size < 2 * inFlight)
        size *= 2;
    return size;
}

class FastRun
{
public:
    // `tls`: the context of every TLS connection, or null for plaintext.
    FastRun(const E2eOptions& runOptions, SSL_CTX* tlsContext)
        : options(runOptions)
        , tls(tlsContext)
        , payload(makePayload(runOptions))
        , window(runOptions.pipe ? runOptions.window : 1)
        , refillBatch(std::max(window / 2, 1))
        , slots(ringSize(runOptions))
        , latency(runOptions.requests)
        , deadline(Clock::now() + std::chrono::seconds(runOptions.timeoutSeconds))
    {
    }

    int connect()
    {
        const Clock::time_point start = Clock::now();
        if (!socket.connectTo(options.host, options.port))
            return fail(ConnectionFailure, "connection failed");
        const Clock::time_point handshakeEnd = std::min(deadline, Clock::now() + kHandshakeLimit);
        const Clock::time_point tlsStart = Clock::now();
        if (tls != nullptr && !socket.startTls(tls, options.host, handshakeEnd))
            return fail(ConnectionFailure, "TLS handshake failed");
        tlsMicros = std::chrono::duration<double, std::micro>(Clock::now() - tlsStart).count();
        std::string_view answer;
        for (const std::string& line : { E2eFastLines::prefixLine(), E2eFastLines::revisionLine() }) {
            if (int code = exchange(line, handshakeEnd, &answer))
                return code;
            if (answer != line)
                return fail(ProtocolFailure, "handshake answer not the line sent");
        }
        if (int code = exchange(E2eFastLines::versionRequestLine(), handshakeEnd, &answer))
            return code;
        const int32_t version = E2eFastLines::agreedVersion(answer);
        if (version == 0)
            return fail(ProtocolFailure, "version exchange refused");
        lines = E2eFastLines::RequestLines(version, payload, options.binary);
        connectMicros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        return Ok;
    }

    // From the TCP connection made to the TLS handshake done; 0 in plaintext.
    double tlsHandshakeMicros() const { return tls != nullptr ? tlsMicros : 0; }
    std::string tlsParameters() const { return socket.tlsParameters(); }
    // From before the TCP connection to the protocol's handshake done.
    double wholeConnectMicros() const { return connectMicros; }

    int run()
    {
        const Clock::time_point start = Clock::now();
        while (answered < options.requests) {
            sendWindow();
            if (int code = flush())
                return code;
            if (int code = receive())
                return code;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (badEchoes > 0)
            return fail(ProtocolFailure, (std::to_string(badEchoes) + " RES did not echo their request").c_str());
        return drain();
    }

    void report()
    {
        std::printf("mode=%s payload=%d kind=%s n=%d window=%d rate_per_s=%.0f mb_per_s=%.1f p50_us=%.1f p99_us=%.1f "
                    "max_us=%.1f\n",
            options.pipe ? "pipe" : "rtt", options.payloadBytes, options.binary ? "bin" : "str", options.requests,
            window, double(answered) / elapsed, double(answered) * options.payloadBytes / elapsed / 1e6,
            latency.percentile(0.5), latency.percentile(0.99), latency.percentile(1.0));
    }

private:
    int exchange(const std::string& line, Clock::time_point until, std::string_view* answer)
    {
        out = line + '\n';
        written = 0;
        while (!socket.nextLine(answer)) {
            if (!socket.writeSome(out, &written))
                return fail(ConnectionFailure, "handshake write failed");
            if (Clock::now() >= until)
                return fail(TimedOut, "handshake timed out");
            if (int code = readStatus(socket.readSome(written < out.size())))
                return code;
        }
        out.clear();
        written = 0;
        return Ok;
    }

    // Every request the window has room for, behind the ACKs already waiting to go.
    void sendWindow()
    {
        bool any = false;
        while (sent < options.requests && sent - answered < window && std::size_t(sent - oldest) < slots.size()) {
            lines.appendRequest(out, sent);
            slotOf(sent).state = SlotState::Sent;
            ++sent;
            any = true;
        }
        if (any) {
            const Clock::time_point now = Clock::now();
            for (int32_t seq = firstUnstamped; seq < sent; ++seq)
                slotOf(seq).sentAt = now;
            firstUnstamped = sent;
        }
    }

    int flush()
    {
        if (!socket.writeSome(out, &written))
            return fail(ConnectionFailure, "write failed");
        if (written == out.size()) {
            out.clear();
            written = 0;
        }
        return Ok;
    }

    // The last ACKs leave before the connection closes.
    int drain()
    {
        while (written < out.size()) {
            if (int code = flush())
                return code;
            if (Clock::now() >= deadline)
                return fail(TimedOut, "timed out");
            if (written < out.size()) {
                if (int code = readStatus(socket.readSome(true)))
                    return code;
            }
        }
        return Ok;
    }

    // One wait and read, then every complete line that it brought.
    int receive()
    {
        if (Clock::now() >= deadline)
            return fail(TimedOut, "timed out");
        if (int code = readStatus(socket.readSome(written < out.size())))
            return code;
        const Clock::time_point now = Clock::now();
        std::string_view line;
        int answeredAtFlush = answered;
        while (socket.nextLine(&line)) {
            if (int code = handleLine(line, now))
                return code;
            // Half a window answered goes back out at once, so that the server works on it while
            // this side reads the other half; a whole window in turns leaves each side idle half the time.
            if (answered - answeredAtFlush >= refillBatch) {
                answeredAtFlush = answered;
                sendWindow();
                if (int code = flush())
                    return code;
            }
        }
        return socket.pending() > kMaxLineBytes ? fail(ProtocolFailure, "line over the limit") : Ok;
    }

    int readStatus(E2eFastSocket::Status status)
    {
        switch (status) {
        case E2eFastSocket::Status::Ok:
        case E2eFastSocket::Status::TimedOut:
            return Ok;
        case E2eFastSocket::Status::Closed:
            return fail(ConnectionFailure, "the server closed the connection");
        case E2eFastSocket::Status::Failed:
            break;
        }
        return fail(ConnectionFailure, "read failed");
    }

    int handleLine(std::string_view line, Clock::time_point now)
    {
        ServerMessage message;
        if (!E2eFastLines::readServerLine(line, &scratch, &message))
            return fail(ProtocolFailure, "a line that is not a message");
        switch (message.type) {
        case ServerType::Ack:
            return handleAck(message);
        case ServerType::Res:
            return handleResponse(message, now);
        case ServerType::Ali:
            return Ok;
        case ServerType::Other:
            break;
        }
        return fail(ProtocolFailure, "unexpected message");
    }

    // The sequence number of an outstanding request's id, or -1.
    int32_t outstanding(int32_t reqId)
    {
        const int32_t seq = (reqId - 1) / 2;
        return reqId > 0 && reqId % 2 == 1 && seq >= oldest && seq < sent ? seq : -1;
    }

    int handleAck(const ServerMessage& ack)
    {
        const int32_t seq = outstanding(ack.reqId);
        if (seq < 0 || slotOf(seq).state != SlotState::Sent)
            return fail(ProtocolFailure, "ACK of no request awaiting one");
        slotOf(seq).state = SlotState::Acked;
        return Ok;
    }

    int handleResponse(const ServerMessage& res, Clock::time_point now)
    {
        const int32_t seq = outstanding(res.reqId);
        if (seq < 0 || slotOf(seq).state != SlotState::Acked)
            return fail(ProtocolFailure, "RES of no acknowledged request");
        if (!lines.echoes(res, seq))
            ++badEchoes;
        latency.add(std::chrono::duration<double, std::micro>(now - slotOf(seq).sentAt).count());
        slotOf(seq).state = SlotState::Free;
        ++answered;
        while (oldest < sent && slotOf(oldest).state == SlotState::Free)
            ++oldest;
        lines.appendAck(out, res.id);
        return Ok;
    }

    Slot& slotOf(int32_t seq) { return slots[std::size_t(seq) & (slots.size() - 1)]; }

    int fail(int code, const char* what)
    {
        std::fprintf(stderr, "e2e_fast_client: %s after %d responses %s\n", what, answered, socket.errorText().c_str());
        return code;
    }

    E2eOptions options;
    SSL_CTX* tls;
    std::string payload;
    int window;
    int refillBatch;
    std::vector<Slot> slots;
    E2eLatency latency;
    Clock::time_point deadline;
    E2eFastSocket socket;
    E2eFastLines::RequestLines lines { 0, "", false };
    std::string scratch;
    std::string out;
    std::size_t written = 0;
    int32_t sent = 0;
    int32_t firstUnstamped = 0;
    int32_t oldest = 0;
    int answered = 0;
    int badEchoes = 0;
    double elapsed = 0;
    double tlsMicros = 0;
    double connectMicros = 0;
};

// Connections one after another, each closed once its handshakes are done.
int timeHandshakes(const E2eOptions& options, SSL_CTX* tls)
{
    E2eLatency tlsTimes(options.handshakes);
    E2eLatency connectTimes(options.handshakes);
    std::string parameters = "tls=off";
    for (int i = 0; i < options.handshakes; ++i) {
        FastRun run(options, tls);
        if (int code = run.connect())
            return code;
        tlsTimes.add(run.tlsHandshakeMicros());
        connectTimes.add(run.wholeConnectMicros());
        if (tls != nullptr)
            parameters = run.tlsParameters();
    }
    std::printf("handshakes=%d tls_p50_us=%.1f tls_p90_us=%.1f connect_p50_us=%.1f connect_p90_us=%.1f %s\n",
        options.handshakes, tlsTimes.percentile(0.5), tlsTimes.percentile(0.9), connectTimes.percentile(0.5),
        connectTimes.percentile(0.9), parameters.c_str());
    return Ok;
}

} // namespace

int main(int argc, char** argv)
{
    E2eOptions options;
    if (!parseE2eOptions(argc, argv, "e2e_fast_client", &options))
        return Usage;
    E2eFastTlsContext tls;
    if (!options.tlsCaFile.empty()) {
        std::string error;
        if (!tls.load(options.tlsCaFile, options.tlsCertificateFile, options.tlsPrivateKeyFile, &error)) {
            std::fprintf(stderr, "e2e_fast_client: %s\n", error.c_str());
            return Usage;
        }
    }
    if (options.handshakes > 0)
        return timeHandshakes(options, tls.get());
    FastRun run(options, tls.get());
    int code = run.connect();
    if (code == Ok)
        code = run.run();
    if (code == Ok)
        run.report();
    return code;
}
