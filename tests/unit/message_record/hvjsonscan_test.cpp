/*
 * Compares the two searches of HvJsonScan with a plain byte loop that stops on the matching
 * predicate. Random texts of 0 to 39 bytes vary the start, the length and the place of the special
 * bytes, and a second pass then tries each of the 256 byte values at one fixed offset.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "hvjsonscan.h"

namespace {

bool stopsReading(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

bool isEscaped(unsigned char c)
{
    return stopsReading(c) || c == '/' || c == 0x7f;
}

// Returns end when no byte stops the loop, and the scanners are held to the same result.
template <typename Stop> const char* bytewise(const char* at, const char* end, Stop stop)
{
    while (at != end && !stop(static_cast<unsigned char>(*at)))
        ++at;
    return at;
}

} // namespace

// Word-wise scanning must stop where a byte-wise one does, for every byte value, at every offset
// within a word, and where the text ends inside a word.
TEST(JsonScan, StopsAtTheFirstSpecialByteAsAByteWiseScan)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 20000; ++round) {
        std::string text(rng() % 40, 'x');
        const int specials = static_cast<int>(rng() % 3);
        for (int i = 0; i < specials && !text.empty(); ++i)
            text[rng() % text.size()] = static_cast<char>(rng() % 256);
        // An empty text starts at 0, since a remainder by zero is undefined.
        const char* begin = text.data() + (text.empty() ? 0 : rng() % text.size());
        const char* end = text.data() + text.size();
        ASSERT_EQ(HvJsonScan::nextToRead(begin, end) - text.data(), bytewise(begin, end, stopsReading) - text.data())
            << round;
        ASSERT_EQ(HvJsonScan::nextToEscape(begin, end) - text.data(), bytewise(begin, end, isEscaped) - text.data())
            << round;
    }
    for (int c = 0; c < 256; ++c) {
        // The bytes around c stop neither scan, so a result at offset 11 depends on c alone.
        const std::string text = std::string(11, 'a') + static_cast<char>(c) + "bcd";
        const char* end = text.data() + text.size();
        EXPECT_EQ(HvJsonScan::nextToRead(text.data(), end) == text.data() + 11, stopsReading(c)) << c;
        EXPECT_EQ(HvJsonScan::nextToEscape(text.data(), end) == text.data() + 11, isEscaped(c)) << c;
    }
}
