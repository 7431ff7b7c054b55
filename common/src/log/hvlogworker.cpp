#include "hvlogworker.h"

#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "hvlog.h"

namespace {
// While entries keep coming the writer takes them at most once per pause: callers then rarely
// meet it on the lock, and only the first entry after a quiet spell pays for waking it.
constexpr std::chrono::milliseconds kBatchPause(1);
} // namespace

HvLogWorker::HvLogWorker(const std::string& prefix, const std::string& directory, int64_t maxFileSize,
    std::size_t maxQueuedBytes, int64_t maxFiles, bool exitNotice_)
    : file(prefix, directory, maxFileSize, maxFiles)
    , queue(hvLogLock(), maxQueuedBytes)
    , exitNotice(exitNotice_)
    , writer(&HvLogWorker::run, this)
{
}

HvLogWorker::~HvLogWorker()
{
    hvUninstallLogWorker(this);
    queue.close();
    writer.join();

    const std::string path = file.path();
    file.close();
    if (!exitNotice) {
        return;
    }
    const std::string exitLine = "\nExiting, log location: " + path + "\n";
    std::fwrite(exitLine.data(), 1, exitLine.size(), stderr);
}

void HvLogWorker::push(std::string_view formattedEntry)
{
    std::lock_guard<std::mutex> lock(hvLogLock());
    queue.pushLocked(formattedEntry);
}

void HvLogWorker::pushLocked(std::string_view formattedEntry)
{
    queue.pushLocked(formattedEntry);
}

std::string HvLogWorker::logFilePath() const
{
    return file.path();
}

void HvLogWorker::run()
{
    // Named, so that a host's developer can tell the library's threads apart in top or gdb.
    pthread_setname_np(pthread_self(), "halvo-log");
    HvLogQueue::Batch batch;
    bool running = true;
    while (running) {
        running = queue.waitAndTake(batch);
        HvLogQueue::forEachEntry(batch, [this](std::string_view entry) { file.writeEntry(entry); });
        // Everything taken from the queue reaches the file before the writer waits again.
        file.flush();
        if (running) {
            std::this_thread::sleep_for(kBatchPause);
        }
    }
}
