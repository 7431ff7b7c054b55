// Cost of one call carried across the bridge to the worker thread and back, with one caller and
// with several callers competing for the call lock.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvo_server.h"

namespace fs = std::filesystem;

namespace {

// The library is set up once for the whole process; its log goes to a temporary directory.
fs::path makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "bench_bridge.XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? fs::path(name.data()) : fs::path();
}

bool startLibrary(const fs::path& dir)
{
    const fs::path ini = dir / "server.ini";
    std::ofstream(ini) << "[network]\nhost=127.0.0.1\nport=0\n\n[log]\nlog_dir=" << dir.string() << "\n";
    const int32_t versions[] = { 1 };
    return hvs_init(ini.string().c_str()) == 0 && hvs_start(1, versions) == 0;
}

void BM_ConnectionState(benchmark::State& state)
{
    int32_t version = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(hvs_get_connection_state(&version));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_ConnectionState)->UseRealTime();
BENCHMARK(BM_ConnectionState)->Threads(4)->UseRealTime();

int main(int argc, char** argv)
{
    const fs::path dir = makeTempDir();
    if (dir.empty() || !startLibrary(dir)) {
        std::fputs("bench_bridge: the library did not start\n", stderr);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hvs_cleanup();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
