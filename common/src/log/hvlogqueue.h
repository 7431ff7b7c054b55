#ifndef HVLOGQUEUE_H
#define HVLOGQUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Bounded queue of log entries between the calling threads and the writer thread. Entries are
// packed (length, then bytes) into fixed-size chunks that the writer takes all at once: a push is
// a short copy under the lock, a growing backlog is never copied as a whole, and an allocation
// is made only once per chunk.
// An entry that finds no room is dropped and counted, never waited for: a caller must not stall
// behind the disk, and a flood of entries must not grow memory without end. The next entry that
// finds room is preceded by a WARNING "N entries dropped", so the file shows where the gap is;
// drops still pending at close are reported in the last batch.
// Aligned to a cache line, so that the file state that the writer updates for every entry does
// not share a line with the queue state that every caller touches.
class alignas(64) HvLogQueue
{
public:
    using Batch = std::vector<std::string>;

    // What an entry occupies in the queue besides its own bytes.
    static constexpr std::size_t kEntryOverhead = sizeof(std::size_t);
    // The writer empties the queue at several million entries a second, so 64 MiB (about a
    // million typical entries) rides out a disk that stalls for a second under the heaviest
    // logging, while a flood costs at most this much plus the batch being written.
    static constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t { 64 } << 20;

    // `guard` protects the queue; callers of pushLocked hold it. `maxBytes` bounds the
    // entries waiting for the writer, counted with kEntryOverhead each.
    explicit HvLogQueue(std::mutex& guard, std::size_t maxBytes = kDefaultMaxQueuedBytes);

    void pushLocked(std::string_view entry);
    // Waits until entries are queued or the queue is closed, then moves every queued entry into
    // `batch`. Returns false once the queue is closed; `batch` then holds the last entries.
    bool waitAndTake(Batch& batch);
    // Wakes the writer for its last batch; entries pushed before this call are in that batch,
    // followed by the report of drops not yet reported.
    void close();

    // Entries dropped by every queue of the process, so that a host can read the gaps without
    // reading the file.
    static uint64_t droppedInProcess() noexcept { return droppedTotal.load(std::memory_order_relaxed); }

    template <typename Function> static void forEachEntry(const Batch& batch, Function&& function)
    {
        for (const std::string& chunk : batch) {
            for (std::size_t at = 0; at < chunk.size();) {
                std::size_t length = 0;
                std::memcpy(&length, chunk.data() + at, sizeof length);
                at += sizeof length;
                function(std::string_view(chunk.data() + at, length));
                at += length;
            }
        }
    }

private:
    void append(std::string_view entry);
    void countDrop() noexcept;

    static inline std::atomic<uint64_t> droppedTotal { 0 };
    std::string& chunkWithRoomFor(std::size_t size);

    std::mutex& mutex;
    std::condition_variable wake;
    Batch pending;
    const std::size_t maxQueuedBytes;
    std::size_t queuedBytes = 0;
    // Entries dropped since the last report.
    uint64_t dropped = 0;
    bool closed = false;
};

#endif
