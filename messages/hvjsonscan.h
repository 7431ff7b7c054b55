#ifndef HVJSONSCAN_H
#define HVJSONSCAN_H

#include <cstdint>
#include <cstring>

// Finds the next byte of a JSON string that needs handling, eight bytes at a time: the text of a
// large parameter is mostly plain, and a byte-wise test was the bulk of reading and writing it.
namespace HvJsonScan {

namespace Detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero exactly when some byte of v is below n (n at most 0x80).
constexpr uint64_t anyBelow(uint64_t v, uint8_t n)
{
    return (v - kOnes * n) & ~v & kHighBits;
}

// Non-zero exactly when some byte of v equals c.
constexpr uint64_t anyEqual(uint64_t v, uint8_t c)
{
    return anyBelow(v ^ (kOnes * c), 1);
}

template <typename Word, typename Byte> const char* find(const char* at, const char* end, Word word, Byte byte)
{
    uint64_t v = 0;
    while (end - at >= 8) {
        std::memcpy(&v, at, sizeof v);
        if (word(v))
            break;
        at += 8;
    }
    while (at != end && !byte(static_cast<unsigned char>(*at)))
        ++at;
    return at;
}

} // namespace Detail

// What reading stops at: a control byte, '"' or '\\'. Returns `end` when there is none.
inline const char* nextToRead(const char* at, const char* end)
{
    return Detail::find(
        at, end,
        [](uint64_t v) { return Detail::anyBelow(v, 0x20) | Detail::anyEqual(v, '"') | Detail::anyEqual(v, '\\'); },
        [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; });
}

// What picojson escapes in writing: those bytes, and '/' and DEL.
inline const char* nextToEscape(const char* at, const char* end)
{
    return Detail::find(
        at, end,
        [](uint64_t v) {
            return Detail::anyBelow(v, 0x20) | Detail::anyEqual(v, '"') | Detail::anyEqual(v, '\\')
                | Detail::anyEqual(v, '/') | Detail::anyEqual(v, 0x7f);
        },
        [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/' || c == 0x7f; });
}

} // namespace HvJsonScan

#endif
