#include <cstdio>
#include <mutex>

#include "hvlog.h"
#include "hvlogworker.h"

namespace {
struct HvLogRouting
{
    std::mutex mutex;
    HvLogWorker* worker = nullptr;
};

// Never destroyed: log calls from static destructors at exit must still find a usable mutex.
HvLogRouting& routing()
{
    static HvLogRouting* const instance = new HvLogRouting;
    return *instance;
}

void writeToStderr(const std::string& formattedEntry)
{
    const std::string line = "LOGGER NOT INITIALIZED: " + formattedEntry + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
} // namespace

std::mutex& hvLogLock()
{
    return routing().mutex;
}

void hvInstallLogWorker(HvLogWorker* worker)
{
    HvLogRouting& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.worker = worker;
}

void hvUninstallLogWorker(const HvLogWorker* worker)
{
    HvLogRouting& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.worker == worker) {
        r.worker = nullptr;
    }
}

void hvLogDispatch(const std::string& formattedEntry)
{
    HvLogRouting& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.worker != nullptr) {
        r.worker->pushLocked(formattedEntry);
        return;
    }
    // One write per line, so lines from several threads do not mix.
    writeToStderr(formattedEntry);
}
