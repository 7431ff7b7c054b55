#ifndef HVDECIMAL_H
#define HVDECIMAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Decimal texts of I32 and I64 values, without a locale. A text reads as its number only whole:
// blanks before and after, one sign, at least one digit, within the type's range; anything
// else reads as 0, the value a refused text has always had.
namespace HvDecimal {

// Room for the longest text: a sign and the 19 digits of an int64_t.
constexpr std::size_t kMaxText = 20;

int64_t toI64(std::string_view text);
int32_t toI32(std::string_view text);
// Writes the shortest text of `value` at `out` (kMaxText bytes of room) and gives its length.
std::size_t write(int64_t value, char* out);

} // namespace HvDecimal

#endif
