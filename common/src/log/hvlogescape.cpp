#include "hvlogescape.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

bool needsEscape(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// Every logged message passes through here whole, so clean text is scanned eight bytes at a time.
// Subtracting 0x20 from every byte sets the top bit of each byte below 0x20, and "& ~word" leaves
// out the bytes that had it already; the xor turns 0x7F into zero, which subtracting 1 finds the
// same way. A borrow can only mark a byte above one truly found, so the word's answer is exact.
const char* firstToEscape(const char* at, const char* end)
{
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kTops = 0x8080808080808080;
    for (; end - at >= 8; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        const uint64_t del = word ^ (kOnes * 0x7F);
        if ((((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del)) & kTops) {
            break;
        }
    }
    while (at != end && !needsEscape(static_cast<unsigned char>(*at))) {
        ++at;
    }
    return at;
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
    escaped.append(run, static_cast<int>(end - run));
    return escaped;
}
