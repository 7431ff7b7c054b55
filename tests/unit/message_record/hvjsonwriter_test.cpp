/*
 * Checks that HvJsonWriter::appendValue produces the same text as picojson's serialize. Numbers
 * and string bytes are first tried with chosen values, then 5000 random nested documents mix the
 * kinds of value. The generator has a fixed seed, so the document number in a failure message
 * identifies the same document on each run.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

#include "hvjsonwriter.h"

namespace {

std::string written(const picojson::value& value)
{
    QByteArray out;
    HvJsonWriter::appendValue(out, value);
    return out.toStdString();
}

TEST(JsonWriter, NumbersAreWrittenAsPicojsonWritesThem)
{
    // Whole numbers on both sides of 2^53 (9007199254740992), beyond which a double can't hold
    // each integer, stand beside fractions and values near both ends of the exponent range.
    const double cases[] = {
        0.0,
        -0.0,
        1,
        -1,
        7,
        2147483647.0,
        -2147483648.0,
        4294967296.0,
        9007199254740991.0,
        -9007199254740991.0,
        9007199254740992.0,
        18446744073709551616.0,
        0.5,
        -0.25,
        1.0 / 3.0,
        1e-300,
        1e300,
        -1.7976931348623157e308,
        std::numeric_limits<double>::denorm_min(),
        123456789.125,
    };
    for (double number : cases)
        EXPECT_EQ(written(picojson::value(number)), picojson::value(number).serialize()) << number;
}

TEST(JsonWriter, EveryByteOfAStringIsEscapedAsPicojsonEscapesIt)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(written(picojson::value(all)), picojson::value(all).serialize());
    EXPECT_EQ(written(picojson::value(std::string())), "\"\"");
}

// Random documents of every kind of value, nested, against picojson's own serialiser.
picojson::value randomValue(std::mt19937& rng, int depth)
{
    // Beyond depth 3 only kinds 0 to 4 are drawn, which leaves out arrays and objects. This ends
    // the recursion: values at depth 4 are always scalars.
    std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
    switch (kind(rng)) {
    case 0:
        return picojson::value();
    case 1:
        return picojson::value(rng() % 2 == 0);
    case 2: {
        // The generator yields 32 bits, so subtracting 2^31 gives whole numbers from -2147483648
        // to 2147483647. About one in three is then divided by 7 to get a fraction.
        const int64_t whole = static_cast<int64_t>(rng()) - (1LL << 31);
        return picojson::value(rng() % 3 == 0 ? whole / 7.0 : static_cast<double>(whole));
    }
    case 3:
        // Scales by a power of two between 2^-60 and 2^59, which reaches very small and very large
        // magnitudes.
        return picojson::value(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 120) - 60));
    case 4: {
        // Up to 11 bytes of any value, so control bytes, quotes and invalid UTF-8 turn up too.
        std::string text(rng() % 12, ' ');
        for (char& c : text)
            c = static_cast<char>(rng() % 256);
        return picojson::value(text);
    }
    case 5: {
        picojson::array items(rng() % 4);
        for (picojson::value& item : items)
            item = randomValue(rng, depth + 1);
        return picojson::value(items);
    }
    default: {
        picojson::object members;
        // Draws up to three members; if two keys coincide, the map keeps one entry, so the object
        // may be smaller.
        for (int i = static_cast<int>(rng() % 4); i > 0; --i)
            members[std::string(1, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 100)] =
                randomValue(rng, depth + 1);
        return picojson::value(members);
    }
    }
}

TEST(JsonWriter, RandomDocumentsMatchPicojson)
{
    std::mt19937 rng(20261222);
    for (int i = 0; i < 5000; ++i) {
        const picojson::value value = randomValue(rng, 0);
        ASSERT_EQ(written(value), value.serialize()) << "document " << i;
    }
}

} // namespace
