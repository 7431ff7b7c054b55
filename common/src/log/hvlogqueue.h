#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Unbounded queue of log entries between the calling threads and the writer thread. Entries are
// packed (length, then bytes) into fixed-size chunks that the writer takes all at once: a push is
// a short copy under the lock, a growing backlog is never copied as a whole, and an allocation
// is made only once per chunk.
// Aligned to a cache line, so that the file state that the writer updates for every entry does
// not share a line with the queue state that every caller touches.
class alignas(64) HvLogQueue
{
public:
    using Batch = std::vector<std::string>;

    // `mutex` guards the queue; callers of pushLocked hold it.
    explicit HvLogQueue(std::mutex& mutex);

    void pushLocked(std::string_view entry);
    // Waits until entries are queued or the queue is closed, then moves every queued entry into
    // `batch`. Returns false once the queue is closed; `batch` then holds the last entries.
    bool waitAndTake(Batch& batch);
    // Wakes the writer for its last batch; entries pushed before this call are in that batch.
    void close();

    template <typename Function>
    static void forEachEntry(const Batch& batch, Function&& function)
    {
        for (const std::string& chunk : batch)
        {
            for (std::size_t at = 0; at < chunk.size();)
            {
                std::size_t length = 0;
                std::memcpy(&length, chunk.data() + at, sizeof length);
                at += sizeof length;
                function(std::string_view(chunk.data() + at, length));
                at += length;
            }
        }
    }

private:
    std::string& chunkWithRoomFor(std::size_t size);

    std::mutex& m_mutex;
    std::condition_variable m_wake;
    Batch m_pending;
    bool m_closed = false;
};
