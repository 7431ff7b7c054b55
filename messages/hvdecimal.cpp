#include "hvdecimal.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace {

constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Blanks after the number are the six ASCII ones; those before it are what the C library's
// isspace() takes, so both ends read as they always have.
bool isTrailingBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isLeadingBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

namespace HvDecimal {

int64_t toI64(std::string_view text)
{
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end && isLeadingBlank(*at)) {
        ++at;
    }
    const bool negative = at != end && *at == '-';
    if (at != end && (*at == '-' || *at == '+')) {
        ++at;
    }
    // Into an unsigned type, from_chars takes no sign: a second one is refused with the rest.
    uint64_t magnitude = 0;
    const auto parsed = std::from_chars(at, end, magnitude);
    if (parsed.ec != std::errc() || magnitude > kMaxMagnitude + (negative ? 1 : 0)) {
        return 0;
    }
    for (at = parsed.ptr; at != end; ++at) {
        if (!isTrailingBlank(*at)) {
            return 0;
        }
    }
    if (!negative) {
        return static_cast<int64_t>(magnitude);
    }
    // The magnitude of the smallest value has no positive int64_t.
    return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

int32_t toI32(std::string_view text)
{
    const int64_t value = toI64(text);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

std::size_t write(int64_t value, char* out)
{
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxText, value).ptr - out);
}

} // namespace HvDecimal
