#include "hvlogqueue.h"

#include <algorithm>
#include <charconv>

#include "hvlog.h"

namespace {
constexpr std::size_t kChunkSize = std::size_t { 64 } * 1024;

// The report of dropped entries, formatted like any entry: "WARNING 12 entries dropped". Built on
// the stack, since it is made under the lock.
class DropReport
{
public:
    explicit DropReport(uint64_t count)
    {
        const std::string_view level = hvLogLevelText(HvLogLevel::Warning);
        constexpr std::string_view kTail = " entries dropped";
        char* at = std::copy(level.begin(), level.end(), chars);
        *at++ = ' ';
        at = std::to_chars(at, at + 20, count).ptr;
        size = static_cast<std::size_t>(std::copy(kTail.begin(), kTail.end(), at) - chars);
    }

    std::string_view text() const { return std::string_view(chars, size); }

private:
    // Level, space, 20 digits and the tail, with room to spare.
    char chars[64];
    std::size_t size = 0;
};
} // namespace

HvLogQueue::HvLogQueue(std::mutex& guard, std::size_t maxBytes)
    : mutex(guard)
    , maxQueuedBytes(maxBytes)
{
}

void HvLogQueue::countDrop() noexcept
{
    droppedTotal.fetch_add(1, std::memory_order_relaxed);
}

void HvLogQueue::pushLocked(std::string_view entry)
{
    const std::size_t size = kEntryOverhead + entry.size();
    const bool wasEmpty = pending.empty();
    if (dropped == 0) {
        if (queuedBytes + size > maxQueuedBytes) {
            dropped = 1;
            countDrop();
            return;
        }
        append(entry);
    } else {
        // The report goes in only together with the entry after the gap, so that it is written
        // once, right where the gap is.
        const DropReport report(dropped);
        if (queuedBytes + kEntryOverhead + report.text().size() + size > maxQueuedBytes) {
            ++dropped;
            countDrop();
            return;
        }
        append(report.text());
        append(entry);
        dropped = 0;
    }
    // The writer sleeps only on an empty queue, so only the first entry of a batch must wake it.
    if (wasEmpty) {
        wake.notify_one();
    }
}

bool HvLogQueue::waitAndTake(Batch& batch)
{
    batch.clear();
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return !pending.empty() || closed; });
    batch.swap(pending);
    queuedBytes = 0;
    return !closed;
}

void HvLogQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Past the bound if need be: it is one short entry, and nothing may be lost unreported.
        if (dropped != 0) {
            append(DropReport(dropped).text());
            dropped = 0;
        }
        closed = true;
    }
    wake.notify_one();
}

void HvLogQueue::append(std::string_view entry)
{
    const std::size_t length = entry.size();
    std::string& chunk = chunkWithRoomFor(sizeof length + length);
    chunk.append(reinterpret_cast<const char*>(&length), sizeof length);
    chunk.append(entry);
    queuedBytes += sizeof length + length;
}

// An entry larger than a chunk gets a chunk of its own.
std::string& HvLogQueue::chunkWithRoomFor(std::size_t size)
{
    if (pending.empty() || pending.back().size() + size > kChunkSize) {
        pending.emplace_back().reserve(kChunkSize);
    }
    return pending.back();
}
