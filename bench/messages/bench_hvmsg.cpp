#include "hvmsg.h"

#include <benchmark/benchmark.h>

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
    HvMsg out;
    for (auto _ : state) {
        out.fromJson(json);
        benchmark::DoNotOptimize(out);
    }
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

BENCHMARK(BM_ToJsonRequest);
BENCHMARK(BM_FromJsonRequest);
BENCHMARK(BM_ToJsonResponse4KiB);
BENCHMARK(BM_FromJsonResponse4KiB);

} // namespace

BENCHMARK_MAIN();
