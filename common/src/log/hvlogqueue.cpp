#include "hvlogqueue.h"

namespace
{
constexpr std::size_t kChunkSize = 64 * 1024;
}

HvLogQueue::HvLogQueue(std::mutex& mutex) : m_mutex(mutex)
{
}

void HvLogQueue::pushLocked(std::string_view entry)
{
    const std::size_t length = entry.size();
    const bool wasEmpty = m_pending.empty();
    std::string& chunk = chunkWithRoomFor(sizeof length + length);
    chunk.append(reinterpret_cast<const char*>(&length), sizeof length);
    chunk.append(entry);
    // The writer sleeps only on an empty queue, so only the first entry of a batch must wake it.
    if (wasEmpty)
    {
        m_wake.notify_one();
    }
}

bool HvLogQueue::waitAndTake(Batch& batch)
{
    batch.clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return !m_pending.empty() || m_closed; });
    batch.swap(m_pending);
    return !m_closed;
}

void HvLogQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_one();
}

// An entry larger than a chunk gets a chunk of its own.
std::string& HvLogQueue::chunkWithRoomFor(std::size_t size)
{
    if (m_pending.empty() || m_pending.back().size() + size > kChunkSize)
    {
        m_pending.emplace_back().reserve(kChunkSize);
    }
    return m_pending.back();
}
