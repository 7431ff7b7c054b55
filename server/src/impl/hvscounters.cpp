/*
 * Maps the code of an ended link to its tally and reads tallies by index. One index has no slot in
 * use here: its figure comes from the log queue.
 */
#include "hvscounters.h"

#include "hvlogqueue.h"

void HvsCounters::addLinkEnd(int32_t brkCode) noexcept
{
    switch (brkCode) {
    case HVS_BRK_STOPPED:
        add(HVS_COUNTER_LINKS_STOPPED);
        break;
    case HVS_BRK_DISCONNECTED:
        add(HVS_COUNTER_LINKS_DISCONNECTED);
        break;
    case HVS_BRK_SEND_FAILED:
        add(HVS_COUNTER_LINKS_SEND_FAILED);
        break;
    case HVS_BRK_RECEIVE_FAILED:
        add(HVS_COUNTER_LINKS_RECEIVE_FAILED);
        break;
    case HVS_BRK_KEEPALIVE_FAILED:
        add(HVS_COUNTER_LINKS_KEEPALIVE_FAILED);
        break;
    case HVS_BRK_SILENCE:
        add(HVS_COUNTER_LINKS_SILENCE);
        break;
    default:
        break;
    }
}

int64_t HvsCounters::read(int32_t which) noexcept
{
    // Checked before the cast below, which would turn a negative index into a huge one and read
    // outside the array.
    if (which < 0 || which >= HVS_COUNTER_COUNT) {
        return -1;
    }
    // The logger keeps its own tally: its queue drops entries under its lock, where it stays.
    if (which == HVS_COUNTER_LOG_ENTRIES_DROPPED) {
        return static_cast<int64_t>(HvLogQueue::droppedInProcess());
    }
    return values[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
}
