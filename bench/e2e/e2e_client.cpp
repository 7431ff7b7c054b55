// Load client for the end-to-end benchmark: echo requests over one connection, one at a time
// (rtt) or with a window of requests outstanding (pipe); every response is checked and
// acknowledged, and its latency measured from the request's write to the response's read.
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "e2e_latency.h"
#include "e2e_options.h"
#include "hvclient.h"
#include "hvclientmsg.h"

namespace {

using Clock = std::chrono::steady_clock;

// The methods below return these as plain int. Ok must stay 0, since `if (int code = ...)` takes
// any other value as a failure to pass on.
enum ExitCode { Ok = 0, ProtocolFailure = 1, Usage = 2, TimedOut = 3, ConnectionFailure = 4 };

struct Pending
{
    // Travels as parameter "i", and multiplied by 1000003 as "l". The response has to bring both
    // back.
    int seq;
    Clock::time_point sentAt;
};

// Every byte value for a binary payload, so that its Base64 form has no run to favour; text otherwise.
QByteArray makePayload(const E2eOptions& options)
{
    QByteArray payload(options.payloadBytes, 'x');
    if (options.binary) {
        // 7 is odd, so i * 7 runs through all 256 byte values in each block of 256. Adding i >> 8
        // shifts each block by one: byte 0 is 0, while byte 256 is 1792 + 1, which wraps to 1.
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7 + (i >> 8));
    }
    return payload;
}

// One measurement over one connection. The calls go connect(), run(), report(), each only after
// the one before returned Ok, because report() divides by the time that run() stores at its end.
class E2eRun
{
public:
    // The deadline counts from construction, so time spent in connect() is taken from what run()
    // has left.
    explicit E2eRun(const E2eOptions& runOptions)
        : options(runOptions)
        , payload(makePayload(runOptions))
        , latency(runOptions.requests)
        , deadline(Clock::now() + std::chrono::seconds(runOptions.timeoutSeconds))
    {
    }

    int connect()
    {
        int32_t agreed = 0;
        if (client.connectTo(QByteArray::fromStdString(options.host), options.port) != HvClientStatus::Ok
            || client.handshake({ 1, 2, 3 }, &agreed, 5000) != HvClientStatus::Ok)
            return fail(ConnectionFailure, "connect");
        return Ok;
    }

    // Fills the window, then handles one message, until every request has its response. With a
    // window of 1 the next request leaves only after the previous response has been handled.
    int run()
    {
        const int window = options.pipe ? options.window : 1;
        const Clock::time_point start = Clock::now();
        while (answered < options.requests) {
            // An entry leaves `pending` with its RES, not its ACK. With a window of 4 and 4
            // entries, nothing is sent until a RES removes one, and then one request follows.
            while (sent < options.requests && int(pending.size()) < window) {
                if (int code = sendNext())
                    return code;
            }
            if (int code = handleNext())
                return code;
        }
        // Covers the request loop alone; connection and handshake are left out of the rates.
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        return Ok;
    }

    void report()
    {
        std::printf("mode=%s payload=%d kind=%s n=%d window=%d rate_per_s=%.0f mb_per_s=%.1f p50_us=%.1f p99_us=%.1f "
                    "max_us=%.1f\n",
            options.pipe ? "pipe" : "rtt", options.payloadBytes, options.binary ? "bin" : "str", options.requests,
            options.pipe ? options.window : 1, double(answered) / elapsed,
            double(answered) * options.payloadBytes / elapsed / 1e6, latency.percentile(0.5), latency.percentile(0.99),
            latency.percentile(1.0));
    }

private:
    int sendNext()
    {
        HvMsg req = HvClientMsg::makeRequest(client.agreedVersion(), "echo");
        if (options.binary)
            req.setParamBin("b", payload);
        else
            req.setParamStr("s", payload);
        req.setParamI32("i", sent);
        // Widened before the multiplication, since the product passes the 32-bit range from
        // sequence 2148 on (2148006444).
        req.setParamI64("l", int64_t(sent) * 1000003);
        int32_t id = 0;
        // Taken before the call, so that the latency includes what sendRequest itself costs.
        const Clock::time_point now = Clock::now();
        if (client.sendRequest(req, &id) != HvClientStatus::Ok)
            return fail(ConnectionFailure, "send");
        // The id is known only once sendRequest has returned. Replies are read later on this same
        // thread, so none can be handled before its entry exists.
        pending[id] = Pending { sent, now };
        ++sent;
        return Ok;
    }

    int handleNext()
    {
        // Whole milliseconds, rounded down: with 0.9 ms left this is 0 and the run ends as timed
        // out.
        const int leftMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (leftMs <= 0)
            return fail(TimedOut, "time-out");
        HvMsg msg;
        const HvClientStatus status = client.readMsg(&msg, leftMs);
        if (status == HvClientStatus::Timeout)
            return fail(TimedOut, "time-out");
        if (status != HvClientStatus::Ok)
            return fail(status == HvClientStatus::ProtocolError ? ProtocolFailure : ConnectionFailure, "read");
        switch (msg.type()) {
        case ACK:
            // An ACK changes nothing here; the entry stays until the RES. An ACK that comes after
            // its RES fails, because the entry is gone by then.
            return pending.count(msg.reqId()) ? Ok : fail(ProtocolFailure, "ACK of no pending request");
        case ALI:
            // Asks for no answer and frees no room in the window; run() simply reads on.
            return Ok;
        case RES:
            return handleResponse(msg);
        default:
            return fail(ProtocolFailure, "unexpected message");
        }
    }

    int handleResponse(const HvMsg& res)
    {
        // Read before the checks, so that comparing the payload and sending the ACK do not count
        // as latency.
        const Clock::time_point now = Clock::now();
        const auto entry = pending.find(res.reqId());
        if (entry == pending.end())
            return fail(ProtocolFailure, "RES of no pending request");
        int32_t err = 0;
        const QByteArray echo = options.binary ? res.getParamBin("b", &err) : res.getParamStr("s", &err);
        const bool echoed = echo == payload && res.getParamI32("i", &err) == entry->second.seq
            && res.getParamI64("l", &err) == int64_t(entry->second.seq) * 1000003 && err == 0;
        if (!echoed)
            return fail(ProtocolFailure, "RES does not echo its request");
        // Must come before the erase, which invalidates `entry`.
        latency.add(std::chrono::duration<double, std::micro>(now - entry->second.sentAt).count());
        pending.erase(entry);
        ++answered;
        return client.sendAck(res) == HvClientStatus::Ok ? Ok : fail(ConnectionFailure, "ACK");
    }

    // Reports the failure and hands `code` back, so that a caller can return the result directly.
    int fail(int code, const char* what)
    {
        std::fprintf(
            stderr, "e2e_client: %s failed after %d responses: %s\n", what, answered, client.errorText().constData());
        return code;
    }

    E2eOptions options;
    QByteArray payload;
    E2eLatency latency;
    Clock::time_point deadline;
    HvClient client;
    std::unordered_map<int32_t, Pending> pending;
    // Also the sequence number of the next request.
    int sent = 0;
    int answered = 0;
    double elapsed = 0;
};

} // namespace

int main(int argc, char** argv)
{
    E2eOptions options;
    if (!parseE2eOptions(argc, argv, "e2e_client", &options))
        return Usage;
    // The option parser is shared with the other client and accepts these, so they are turned down
    // here instead of being ignored.
    if (!options.tlsCaFile.empty() || options.handshakes > 0) {
        std::fprintf(stderr, "e2e_client: TLS and --handshakes are e2e_fast_client's\n");
        return Usage;
    }
    E2eRun run(options);
    int code = run.connect();
    if (code == Ok)
        code = run.run();
    if (code == Ok)
        run.report();
    return code;
}
