/*
 * Sends each formatted log entry to the installed worker's queue, or to stderr while no worker is
 * installed. One mutex guards both the worker pointer and, through hvLogLock(), the worker's
 * queue, so finding the worker and pushing to it are a single step.
 */
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "hvlog.h"
#include "hvlogworker.h"

namespace {
struct HvLogRouting
{
    std::mutex mutex;
    // Not owned: a worker must stay alive until it is uninstalled or replaced here.
    HvLogWorker* worker = nullptr;
};

// Never destroyed: log calls from static destructors at exit must still find a usable mutex.
HvLogRouting& routing()
{
    static HvLogRouting* const instance = new HvLogRouting;
    return *instance;
}

void writeToStderr(std::string_view formattedEntry)
{
    std::string line = "LOGGER NOT INITIALIZED: ";
    line.append(formattedEntry).push_back('\n');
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
    // A worker that was replaced or never installed must not unhook the current one when it is
    // destroyed.
    if (r.worker == worker) {
        r.worker = nullptr;
    }
}

void hvLogDispatch(std::string_view formattedEntry)
{
    HvLogRouting& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.worker != nullptr) {
        // HvLogWorker::push() would lock this same non-recursive mutex again and deadlock.
        r.worker->pushLocked(formattedEntry);
        return;
    }
    // One write per line, so lines from several threads do not mix.
    writeToStderr(formattedEntry);
}

void hvLogDispatch(const HvLogGroup& group)
{
    if (group.isEmpty()) {
        return;
    }
    HvLogRouting& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.worker != nullptr) {
        // The lock spans the whole group, so no other thread's entry lands between its entries.
        group.forEachEntry([worker = r.worker](std::string_view entry) { worker->pushLocked(entry); });
        return;
    }
    group.forEachEntry(writeToStderr);
}
