// The traffic counters of the C interface.
#include "halvo_server.h"
#include "hvsapiguard.h"
#include "hvscounters.h"

int64_t hvs_get_counter(int32_t which)
{
    // No call guard: the counters outlive the context, and a poll must not wait for clean-up.
    const int64_t value = HvsCounters::read(which);
    hvsSetError(value < 0 ? HVS_ERR_UNKNOWN_COUNTER : 0);
    return value;
}
