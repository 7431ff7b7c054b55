#ifndef HVSCOUNTERS_H
#define HVSCOUNTERS_H

#include <array>
#include <atomic>
#include <cstdint>

#include "halvo_server.h"

// The process's traffic counters, indexed by the header's HVS_COUNTER_* values. They live outside
// the context, so a host reads them on its own thread without the worker's hop, before the first
// hvs_init and after clean-up alike. Relaxed: each is a tally, read on its own.
class HvsCounters
{
public:
    static void add(int32_t which, int64_t amount = 1) noexcept
    {
        values[static_cast<std::size_t>(which)].fetch_add(amount, std::memory_order_relaxed);
    }
    // The link-end counter of a BRK code; a code without one is not counted.
    static void addLinkEnd(int32_t brkCode) noexcept;
    // -1 for an index that names no counter.
    static int64_t read(int32_t which) noexcept;

private:
    static inline std::array<std::atomic<int64_t>, HVS_COUNTER_COUNT> values {};
};

#endif
