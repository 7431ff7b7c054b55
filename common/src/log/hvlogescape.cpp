/*
 * Turns control bytes into visible escapes while copying the ordinary bytes between them in whole
 * runs. Each pass appends the run before the byte found, then its escape, and searches on from the
 * byte after it.
 */
#include "hvlogescape.h"

#include "hvbytescan.h"

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

bool needsEscape(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// Every logged message passes through here whole.
const char* firstToEscape(const char* at, const char* end)
{
    using namespace HvByteScan;
    // The word-wide test and needsEscape must accept the same bytes.
    return find(
        at, end, [](uint64_t v) { return anyBelow(v, 0x20) | anyEqual(v, 0x7F); }, needsEscape);
}

void appendEscape(QByteArray& text, unsigned char byte)
{
    switch (byte) {
    case '\n':
        text.append("\\n", 2);
        return;
    case '\r':
        text.append("\\r", 2);
        return;
    case '\t':
        text.append("\\t", 2);
        return;
    default:
        // The high half of the byte picks the first digit: 0x1B becomes \x1b.
        const char escape[] = { '\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF] };
        text.append(escape, sizeof escape);
    }
}
} // namespace

QByteArray hvLogEscaped(const QByteArray& bytes)
{
    const char* run = bytes.constData();
    const char* const end = run + bytes.size();
    const char* at = firstToEscape(run, end);
    if (at == end) {
        return bytes;
    }
    QByteArray escaped;
    escaped.reserve(bytes.size() + 16);
    while (at != end) {
        escaped.append(run, static_cast<int>(at - run));
        appendEscape(escaped, static_cast<unsigned char>(*at));
        run = at + 1;
        at = firstToEscape(run, end);
    }
    // The rest after the last escape, empty if the input ended with an escaped byte.
    escaped.append(run, static_cast<int>(end - run));
    return escaped;
}
