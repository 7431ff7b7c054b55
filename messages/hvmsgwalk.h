#ifndef HVMSGWALK_H
#define HVMSGWALK_H

#include <cstddef>
#include <cstdint>

// How many parameters and array items the record's queries have stepped through in this thread.
// A query that answers by a lookup leaves the count as it was, which is how a test tells a
// lookup from a scan without timing either.
uint64_t hvMsgWalkedEntries();
void hvMsgCountWalk(std::size_t entries);

#endif
