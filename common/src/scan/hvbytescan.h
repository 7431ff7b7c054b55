#ifndef HVBYTESCAN_H
#define HVBYTESCAN_H

#include <cstdint>
#include <cstring>

// Finds the first byte of a set eight bytes at a time: the JSON reader and writer and the log's
// escaper pass whole messages, mostly plain text, through such a search, and a byte-wise test
// was the bulk of their work.
namespace HvByteScan {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero exactly when some byte of v is below n (n at most 0x80). Subtracting n sets the top
// bit of each byte below it, and "& ~v" leaves out the bytes that had it already; a borrow can
// only mark a byte above one truly found, so the word's answer is exact.
constexpr uint64_t anyBelow(uint64_t v, uint8_t n)
{
    return (v - kOnes * n) & ~v & kHighBits;
}

// Non-zero exactly when some byte of v equals c.
constexpr uint64_t anyEqual(uint64_t v, uint8_t c)
{
    return anyBelow(v ^ (kOnes * c), 1);
}

// The first byte in [at, end) for which `byte` holds, or `end`. `word(v)` must be non-zero when
// any of the eight bytes of v (read in memory order) is such a byte.
template <typename Word, typename Byte> const char* find(const char* at, const char* end, Word word, Byte byte)
{
    uint64_t v = 0;
    while (end - at >= 8) {
        std::memcpy(&v, at, sizeof v);
        if (word(v)) {
            break;
        }
        at += 8;
    }
    while (at != end && !byte(static_cast<unsigned char>(*at))) {
        ++at;
    }
    return at;
}

} // namespace HvByteScan

#endif
