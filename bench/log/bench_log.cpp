#include <QTemporaryDir>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hvlog.h"
#include "hvlogworker.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxFileSize = 5242880;
constexpr int kEntriesPerDrain = 10000;

std::string g_directory;

void logOnce(int64_t value)
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "- received line, bytes: " << value;
}

double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Calls per second across all threads, and what one call costs its caller (per-thread wall time
// divided by that thread's calls, averaged over the threads).
void BM_LogCall(benchmark::State& state)
{
    int64_t value = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        logOnce(value++);
    }
    const double elapsed = nanosecondsSince(start);
    state.SetItemsProcessed(state.iterations());
    state.counters["caller_ns_per_call"] =
        benchmark::Counter(elapsed / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(4)->UseRealTime();

// The slowest calls show whether a caller ever waits, e.g. for the disk or behind the writer.
void BM_LogCallLatency(benchmark::State& state)
{
    std::vector<float> samples;
    samples.reserve(1 << 22);
    int64_t value = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        logOnce(value++);
        if (samples.size() < samples.capacity()) {
            samples.push_back(static_cast<float>(nanosecondsSince(start)));
        }
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double fraction) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(fraction * (samples.size() - 1))];
    };
    state.counters["p50_ns"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    state.counters["p999_ns"] = benchmark::Counter(at(0.999), benchmark::Counter::kAvgThreads);
    state.counters["max_ns"] = benchmark::Counter(at(1.0), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogCallLatency)->Threads(1)->Threads(4)->UseRealTime();

// How fast the writer thread empties the queue into the file: a worker of its own is filled and
// then deleted, which writes every queued entry.
void BM_WriterDrain(benchmark::State& state)
{
    const std::string entry = "INFO - received line, bytes: 1234567";
    for (auto _ : state) {
        // A folder of each worker's own: in a shared one, every worker of a second would first
        // try the names that the earlier ones took.
        state.PauseTiming();
        QTemporaryDir folder(QString::fromStdString(g_directory + "/drain-XXXXXX"));
        state.ResumeTiming();
        {
            HvLogWorker worker("halvo_server_drain", folder.path().toStdString(), kMaxFileSize);
            for (int i = 0; i < kEntriesPerDrain; ++i) {
                worker.push(entry);
            }
        }
        state.PauseTiming();
        folder.remove();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntriesPerDrain);
}
BENCHMARK(BM_WriterDrain)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    QTemporaryDir directory;
    g_directory = directory.path().toStdString();
    {
        HvLogWorker worker("halvo_server", g_directory, kMaxFileSize);
        hvInstallLogWorker(&worker);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
