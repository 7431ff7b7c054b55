#ifndef HVLOGWORKER_H
#define HVLOGWORKER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "hvlogfile.h"
#include "hvlogqueue.h"

// The asynchronous back end of the log: callers push formatted entries into a bounded queue and
// return at once; one writer thread writes them to the log file in queue order.
class HvLogWorker
{
public:
    // Creates and opens the first log file, writes its header and starts the writer thread.
    // Throws std::runtime_error if the file cannot be opened. Entries beyond `maxQueuedBytes`
    // waiting for the writer are dropped and reported (HvLogQueue). `maxFiles` above 0 keeps only
    // that many of the newest files of the prefix in the directory, removing older ones at rotation.
    // `exitNotice` false leaves out the "Exiting, log location" line on stderr at deletion.
    HvLogWorker(const std::string& prefix, const std::string& directory, int64_t maxFileSize,
        std::size_t maxQueuedBytes = HvLogQueue::kDefaultMaxQueuedBytes, int64_t maxFiles = 0, bool exitNotice = true);
    // Uninstalls the worker if it is installed, writes every queued entry, then the footer, and
    // closes the file.
    ~HvLogWorker();

    HvLogWorker(const HvLogWorker&) = delete;
    HvLogWorker& operator=(const HvLogWorker&) = delete;

    // Never waits for the file: only copies the entry into the queue, or counts it as dropped.
    void push(std::string_view formattedEntry);
    // The same, for a caller that already holds hvLogLock().
    void pushLocked(std::string_view formattedEntry);

    std::string logFilePath() const;

private:
    void run();

    HvLogFile file;
    HvLogQueue queue;
    bool exitNotice;
    std::thread writer;
};

#endif
