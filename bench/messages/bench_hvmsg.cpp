/*
 * Times HvMsg's conversion to and from JSON for a small request, a response with 4 KiB of binary
 * data and an echo request, and measures the heap that a queue of decoded messages takes. The
 * timing benchmarks build their message first and hand it to encode or decode, which run the loop,
 * so building stays out of the measured time.
 */
#include "hvmsg.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <deque>
#include <random>

namespace {

HvMsg pingRequest()
{
    HvMsg req;
    req.fromJson(R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping"})");
    req.setParamI32("count", 5);
    req.addArrayItemStr("tags", "a");
    req.addArrayItemStr("tags", "b");
    return req;
}

HvMsg binaryResponse()
{
    // The fixed seed gives the same bytes on every run, so results stay comparable.
    std::mt19937 rng(4096);
    QByteArray data(4096, '\0');
    for (char& c : data) {
        c = static_cast<char>(rng());
    }
    HvMsg res;
    res.makeResponse(pingRequest(), 0, "");
    res.setId(4);
    res.setParamBin("data", data);
    return res;
}

void encode(benchmark::State& state, const HvMsg& msg)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(msg.toJson());
    }
    state.SetItemsProcessed(state.iterations());
}

void decode(benchmark::State& state, const HvMsg& msg)
{
    const QByteArray json = msg.toJson();
    // Reused across iterations, so its construction and destruction are not timed.
    HvMsg out;
    for (auto _ : state) {
        out.fromJson(json);
        benchmark::DoNotOptimize(out);
    }
    // Checked once after the loop, outside the timing; a failed decode could otherwise pass as a
    // fast result.
    if (out.type() != msg.type()) {
        state.SkipWithError("decoding lost the message");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ToJsonRequest(benchmark::State& state)
{
    encode(state, pingRequest());
}

void BM_FromJsonRequest(benchmark::State& state)
{
    decode(state, pingRequest());
}

void BM_ToJsonResponse4KiB(benchmark::State& state)
{
    encode(state, binaryResponse());
}

void BM_FromJsonResponse4KiB(benchmark::State& state)
{
    decode(state, binaryResponse());
}

// The echo request of a 64-byte payload, as a load generator sends it.
const QByteArray kEchoRequest64B = R"({"id":1,"name":"echo","params":{"i":"(I32)0","l":"(I64)9000000000",)"
                                   R"("s":"(STR)0000000000KLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},)"
                                   R"("qiv":"2.0","type":"REQ","ver":3})";

void BM_FromJsonEcho64B(benchmark::State& state)
{
    HvMsg msg;
    msg.fromJson(kEchoRequest64B);
    // decode encodes msg again, so the timed text is toJson's output, not the literal above.
    decode(state, msg);
}

// What a queue of waiting requests costs: 100,000 echo requests with a 64-byte text, decoded into
// records as the server queues them, against the size of their JSON texts.
void BM_QueueMemory64B(benchmark::State& state)
{
    const QByteArray& json = kEchoRequest64B;
    constexpr int kQueued = 100000;
    double bytesPerMessage = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        std::deque<HvMsg> queue;
        for (int i = 0; i < kQueued; ++i) {
            HvMsg msg;
            msg.fromJson(json);
            queue.push_back(std::move(msg));
        }
        // Read while the queue is still alive, so the difference covers its records and the
        // deque's own blocks; the last iteration's value is the one reported.
        bytesPerMessage = static_cast<double>(mallinfo2().uordblks - before) / kQueued;
        benchmark::DoNotOptimize(queue);
    }
    state.counters["heap_bytes_per_msg"] = bytesPerMessage;
    state.counters["json_bytes_per_msg"] = json.size();
    state.counters["ratio"] = bytesPerMessage / json.size();
}

BENCHMARK(BM_ToJsonRequest);
BENCHMARK(BM_FromJsonRequest);
BENCHMARK(BM_ToJsonResponse4KiB);
BENCHMARK(BM_FromJsonResponse4KiB);
BENCHMARK(BM_FromJsonEcho64B);
// Each iteration decodes 100,000 messages, so the count is fixed at 3 instead of being left to the
// library.
BENCHMARK(BM_QueueMemory64B)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
