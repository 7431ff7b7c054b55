// Stands in for libFuzzer's main in builds without it: every file named on the command line, or
// found (recursively) in a named folder, goes through the fuzz target once, so that the corpus and
// the kept reproducers serve as a regression test. A folder that does not exist is skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& argument)
{
    std::vector<fs::path> inputs;
    std::error_code error;
    if (fs::is_directory(argument, error)) {
        for (const auto& entry : fs::recursive_directory_iterator(argument, error)) {
            if (entry.is_regular_file(error) && entry.path().filename().string().front() != '.')
                inputs.push_back(entry.path());
        }
    } else if (fs::is_regular_file(argument, error)) {
        inputs.push_back(argument);
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

void runInput(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::printf("Running: %s (%zu bytes)\n", path.string().c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& input : inputsOf(argv[i])) {
            runInput(input);
            ++count;
        }
    }
    std::printf("Executed %zu inputs\n", count);
    return 0;
}
