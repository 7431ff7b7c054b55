#include <benchmark/benchmark.h>
#include <deque>
#include <malloc.h>
#include <random>

#include "hvmsg.h"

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

void decodeText(benchmark::State& state, const QByteArray& json, int32_t type)
{
    HvMsg out;
    for (auto _ : state) {
        out.fromJson(json);
        benchmark::DoNotOptimize(out);
    }
    if (out.type() != type) {
        state.SkipWithError("decoding lost the message");
    }
    state.SetItemsProcessed(state.iterations());
}

void decode(benchmark::State& state, const HvMsg& msg)
{
    decodeText(state, msg.toJson(), msg.type());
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

// A client's ACK of a response, as the C++ client writes it (keys sorted) and as the Python client
// does (keys in the order it builds them): the server decodes one for every message it sends.
void BM_FromJsonAck(benchmark::State& state)
{
    HvMsg ack;
    ack.makeAck(pingRequest(), 0, "");
    decode(state, ack);
}

void BM_FromJsonAckInsertionOrder(benchmark::State& state)
{
    decodeText(state,
        R"({"qiv":"2.0","type":"ACK","id":0,"ver":3,"name":"ping","req_id":7,"err_code":0,"err_text":"","params":{}})",
        ACK);
}

void BM_FromJsonAlive(benchmark::State& state)
{
    HvMsg alive;
    alive.makeAlive();
    decode(state, alive);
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

// A request of `count` parameters, each a short name with a short I32 value, as a peer may send.
HvMsg manyParamsRequest(int count)
{
    QByteArray json = R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"many","params":{)";
    for (int i = 0; i < count; ++i) {
        const QByteArray number = QByteArray::number(i);
        json.append(i == 0 ? "\"p" : ",\"p").append(number).append("\":\"(I32)").append(number).append('"');
    }
    json.append("}}");
    HvMsg msg;
    msg.fromJson(json);
    return msg;
}

// Every name of a message, index by index, as a generic host lists what a request carries. Each
// round lists a fresh copy, so that whatever the first lookup prepares is counted too.
void BM_ListParamNames(benchmark::State& state)
{
    const HvMsg msg = manyParamsRequest(static_cast<int>(state.range(0)));
    HvMsg fresh;
    for (auto _ : state) {
        state.PauseTiming();
        fresh = msg;
        state.ResumeTiming();
        for (int32_t i = 0; i < fresh.paramCount(); ++i) {
            benchmark::DoNotOptimize(fresh.paramName(i));
        }
    }
    if (msg.paramCount() != state.range(0)) {
        state.SkipWithError("decoding lost parameters");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every item of an I32 array read as text, each refused: what a host that expects texts does with
// an array of numbers, the reason of each refusal included.
void BM_RefusedArrayItems(benchmark::State& state)
{
    const int32_t count = static_cast<int32_t>(state.range(0));
    HvMsg msg;
    msg.makeSignal(3, "s");
    for (int32_t i = 0; i < count; ++i) {
        msg.addArrayItemI32("items", i);
    }
    for (auto _ : state) {
        for (int32_t i = 0; i < count; ++i) {
            int32_t err = 0;
            benchmark::DoNotOptimize(msg.getArrayItemStr("items", i, &err));
            benchmark::DoNotOptimize(msg.readFault("items", &i));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// What the echo host does with each 64-byte request: four reads ("b" missing, its reason asked
// as the C interface asks it) and three writes, names given as the C interface receives them.
void BM_HostEchoParams64B(benchmark::State& state)
{
    HvMsg in;
    in.fromJson(kEchoRequest64B);
    HvMsg out;
    QByteArray text;
    QByteArray data;
    for (auto _ : state) {
        int32_t err = 0;
        text = in.getParamStr("s", &err);
        out.setParamStr("s", text);
        err = 0;
        data = in.getParamBin("b", &err);
        benchmark::DoNotOptimize(in.readFault("b", nullptr));
        err = 0;
        out.setParamI32("i", in.getParamI32("i", &err));
        err = 0;
        out.setParamI64("l", in.getParamI64("l", &err));
        benchmark::DoNotOptimize(out);
    }
    if (out.paramCount() != 3 || out.getParamI64("l", nullptr) != 9000000000) {
        state.SkipWithError("the echo lost parameters");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ToJsonRequest);
BENCHMARK(BM_FromJsonRequest);
BENCHMARK(BM_ToJsonResponse4KiB);
BENCHMARK(BM_FromJsonResponse4KiB);
BENCHMARK(BM_FromJsonAck);
BENCHMARK(BM_FromJsonAckInsertionOrder);
BENCHMARK(BM_FromJsonAlive);
BENCHMARK(BM_FromJsonEcho64B);
BENCHMARK(BM_HostEchoParams64B);
BENCHMARK(BM_QueueMemory64B)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListParamNames)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedArrayItems)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
