/*
 * Keeps one running total per thread, so counting needs no lock.
 */
#include "hvmsgwalk.h"

namespace {

thread_local uint64_t walkedEntries = 0;

} // namespace

uint64_t hvMsgWalkedEntries()
{
    return walkedEntries;
}

void hvMsgCountWalk(std::size_t entries)
{
    walkedEntries += entries;
}
