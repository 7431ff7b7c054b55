#include "hvlogqueue.h"

#include "hvlog.h"

#include <algorithm>
#include <charconv>

namespace
{
constexpr std::size_t kChunkSize = 64 * 1024;

// The report of dropped entries, formatted like any entry: "WARNING 12 entries dropped". Built on
// the stack, since it is made under the lock.
class DropReport
{
public:
    explicit DropReport(uint64_t count)
    {
        const std::string_view level = hvLogLevelText(HvLogLevel::Warning);
        constexpr std::string_view kTail = " entries dropped";
        char* at = std::copy(level.begin(), level.end(), m_text);
        *at++ = ' ';
        at = std::to_chars(at, at + 20, count).ptr;
        m_size = static_cast<std::size_t>(std::copy(kTail.begin(), kTail.end(), at) - m_text);
    }

    std::string_view text() const { return std::string_view(m_text, m_size); }

private:
    // Level, space, 20 digits and the tail, with room to spare.
    char m_text[64];
    std::size_t m_size = 0;
};
} // namespace

HvLogQueue::HvLogQueue(std::mutex& mutex, std::size_t maxQueuedBytes) : m_mutex(mutex), m_maxQueuedBytes(maxQueuedBytes)
{
}

void HvLogQueue::pushLocked(std::string_view entry)
{
    const std::size_t size = kEntryOverhead + entry.size();
    const bool wasEmpty = m_pending.empty();
    if (m_dropped == 0)
    {
        if (m_queuedBytes + size > m_maxQueuedBytes)
        {
            m_dropped = 1;
            return;
        }
        append(entry);
    }
    else
    {
        // The report goes in only together with the entry after the gap, so that it is written
        // once, right where the gap is.
        const DropReport report(m_dropped);
        if (m_queuedBytes + kEntryOverhead + report.text().size() + size > m_maxQueuedBytes)
        {
            ++m_dropped;
            return;
        }
        append(report.text());
        append(entry);
        m_dropped = 0;
    }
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
    m_queuedBytes = 0;
    return !m_closed;
}

void HvLogQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Past the bound if need be: it is one short entry, and nothing may be lost unreported.
        if (m_dropped != 0)
        {
            append(DropReport(m_dropped).text());
            m_dropped = 0;
        }
        m_closed = true;
    }
    m_wake.notify_one();
}

void HvLogQueue::append(std::string_view entry)
{
    const std::size_t length = entry.size();
    std::string& chunk = chunkWithRoomFor(sizeof length + length);
    chunk.append(reinterpret_cast<const char*>(&length), sizeof length);
    chunk.append(entry);
    m_queuedBytes += sizeof length + length;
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
