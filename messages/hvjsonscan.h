#ifndef HVJSONSCAN_H
#define HVJSONSCAN_H

#include "hvbytescan.h"

// The bytes of a JSON string that need handling.
namespace HvJsonScan {

// What reading stops at: a control byte, '"' or '\\'. Returns `end` when there is none.
inline const char* nextToRead(const char* at, const char* end)
{
    using namespace HvByteScan;
    return find(
        at, end, [](uint64_t v) { return anyBelow(v, 0x20) | anyEqual(v, '"') | anyEqual(v, '\\'); },
        [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; });
}

// What picojson escapes in writing: those bytes, and '/' and DEL.
inline const char* nextToEscape(const char* at, const char* end)
{
    using namespace HvByteScan;
    return find(
        at, end,
        [](uint64_t v) {
            return anyBelow(v, 0x20) | anyEqual(v, '"') | anyEqual(v, '\\') | anyEqual(v, '/') | anyEqual(v, 0x7f);
        },
        [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/' || c == 0x7f; });
}

} // namespace HvJsonScan

#endif
