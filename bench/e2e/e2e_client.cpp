// Load client for the end-to-end benchmark: echo requests over one connection, one at a time
// (rtt) or with a window of requests outstanding (pipe); every response is checked and
// acknowledged, and its latency measured from the request's write to the response's read.
#include "e2e_latency.h"
#include "e2e_options.h"

#include "hvclient.h"
#include "hvclientmsg.h"

#include <chrono>
#include <cstdio>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

enum ExitCode { Ok = 0, ProtocolFailure = 1, Usage = 2, TimedOut = 3, ConnectionFailure = 4 };

struct Pending
{
    int seq;
    Clock::time_point sentAt;
};

class E2eRun
{
public:
    explicit E2eRun(const E2eOptions& options)
        : m_options(options)
        , m_payload(options.payloadBytes, 'x')
        , m_latency(options.requests)
        , m_deadline(Clock::now() + std::chrono::seconds(options.timeoutSeconds))
    {
    }

    int connect()
    {
        int32_t agreed = 0;
        if (m_client.connectTo(m_options.host, m_options.port) != HvClientStatus::Ok
            || m_client.handshake({ 1, 2, 3 }, &agreed, 5000) != HvClientStatus::Ok)
            return fail(ConnectionFailure, "connect");
        return Ok;
    }

    int run()
    {
        const int window = m_options.pipe ? m_options.window : 1;
        const Clock::time_point start = Clock::now();
        while (m_answered < m_options.requests) {
            while (m_sent < m_options.requests && int(m_pending.size()) < window) {
                if (int code = sendNext())
                    return code;
            }
            if (int code = handleNext())
                return code;
        }
        m_elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        return Ok;
    }

    void report()
    {
        std::printf("mode=%s payload=%d n=%d window=%d rate_per_s=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
                    m_options.pipe ? "pipe" : "rtt", m_options.payloadBytes, m_options.requests,
                    m_options.pipe ? m_options.window : 1, double(m_answered) / m_elapsed, m_latency.percentile(0.5),
                    m_latency.percentile(0.99), m_latency.percentile(1.0));
    }

private:
    int sendNext()
    {
        HvMsg req = HvClientMsg::makeRequest(m_client.agreedVersion(), "echo");
        req.setParamStr("s", m_payload);
        req.setParamI32("i", m_sent);
        req.setParamI64("l", int64_t(m_sent) * 1000003);
        int32_t id = 0;
        const Clock::time_point now = Clock::now();
        if (m_client.sendRequest(req, &id) != HvClientStatus::Ok)
            return fail(ConnectionFailure, "send");
        m_pending[id] = Pending { m_sent, now };
        ++m_sent;
        return Ok;
    }

    int handleNext()
    {
        const int leftMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count());
        if (leftMs <= 0)
            return fail(TimedOut, "time-out");
        HvMsg msg;
        const HvClientStatus status = m_client.readMsg(&msg, leftMs);
        if (status == HvClientStatus::Timeout)
            return fail(TimedOut, "time-out");
        if (status != HvClientStatus::Ok)
            return fail(status == HvClientStatus::ProtocolError ? ProtocolFailure : ConnectionFailure, "read");
        switch (msg.type()) {
        case ACK:
            return m_pending.count(msg.reqId()) ? Ok : fail(ProtocolFailure, "ACK of no pending request");
        case ALI:
            return Ok;
        case RES:
            return handleResponse(msg);
        default:
            return fail(ProtocolFailure, "unexpected message");
        }
    }

    int handleResponse(const HvMsg& res)
    {
        const Clock::time_point now = Clock::now();
        const auto pending = m_pending.find(res.reqId());
        if (pending == m_pending.end())
            return fail(ProtocolFailure, "RES of no pending request");
        int32_t err = 0;
        const bool echoed = res.getParamStr("s", &err) == m_payload && res.getParamI32("i", &err) == pending->second.seq
            && res.getParamI64("l", &err) == int64_t(pending->second.seq) * 1000003 && err == 0;
        if (!echoed)
            return fail(ProtocolFailure, "RES does not echo its request");
        m_latency.add(std::chrono::duration<double, std::micro>(now - pending->second.sentAt).count());
        m_pending.erase(pending);
        ++m_answered;
        return m_client.sendAck(res) == HvClientStatus::Ok ? Ok : fail(ConnectionFailure, "ACK");
    }

    int fail(int code, const char* what)
    {
        std::fprintf(stderr, "e2e_client: %s failed after %d responses: %s\n", what, m_answered,
                     m_client.errorText().constData());
        return code;
    }

    E2eOptions m_options;
    QByteArray m_payload;
    E2eLatency m_latency;
    Clock::time_point m_deadline;
    HvClient m_client;
    std::unordered_map<int32_t, Pending> m_pending;
    int m_sent = 0;
    int m_answered = 0;
    double m_elapsed = 0;
};

} // namespace

int main(int argc, char** argv)
{
    E2eOptions options;
    if (!parseE2eOptions(argc, argv, &options))
        return Usage;
    E2eRun run(options);
    int code = run.connect();
    if (code == Ok)
        code = run.run();
    if (code == Ok)
        run.report();
    return code;
}
