#include "hvsoutgoingids.h"

int32_t HvOutgoingIds::stampNext()
{
    // A counter below 2 or at the largest id (only a test sets one outside the even range)
    // starts again at 2.
    if (static_cast<uint32_t>(msgIdCounter) - 2u > static_cast<uint32_t>(kLargestMsgId - 3)) {
        msgIdCounter = 2;
    } else {
        msgIdCounter += 2;
    }
    return msgIdCounter;
}
