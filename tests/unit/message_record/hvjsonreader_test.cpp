/*
 * Runs picojson's parser twice over the same text, once through plain pointers and once through
 * HvJsonCursor, and requires the same outcome. Both readers return whether the text was accepted,
 * the serialised value and how far they got, and expectSameAsPicojson compares the two. One test
 * feeds chosen string literals, the other randomly damaged documents drawn from a fixed seed, so a
 * failing text comes up again on the next run.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "hvjsonreader.h"

namespace {

struct Outcome
{
    bool accepted;
    std::string value;
    // Offset from the start of the text at which the reader stood when parsing ended.
    std::size_t consumed;
};

// picojson's reader over plain pointers: the reference.
Outcome referenceRead(const std::string& text)
{
    picojson::value value;
    picojson::default_parse_context context(&value);
    picojson::input<const char*> in(text.data(), text.data() + text.size());
    const bool accepted = picojson::_parse(context, in);
    // A rejected text gives an empty value, so whatever the parser had built before it gave up
    // takes no part in the comparison.
    return { accepted, accepted ? value.serialize() : std::string(), static_cast<std::size_t>(in.cur() - text.data()) };
}

Outcome ourRead(const std::string& text)
{
    picojson::value value;
    picojson::default_parse_context context(&value);
    picojson::input<HvJsonCursor> in(HvJsonCursor { text.data() }, HvJsonCursor { text.data() + text.size() });
    const bool accepted = picojson::_parse(context, in);
    return { accepted, accepted ? value.serialize() : std::string(),
        static_cast<std::size_t>(in.cur().at - text.data()) };
}

void expectSameAsPicojson(const std::string& text)
{
    const Outcome expected = referenceRead(text);
    const Outcome actual = ourRead(text);
    EXPECT_EQ(expected.accepted, actual.accepted) << text;
    EXPECT_EQ(expected.value, actual.value) << text;
    // The stopping place is part of the contract only for accepted texts; after a rejection the
    // two readers may stand at different offsets.
    if (expected.accepted) {
        EXPECT_EQ(expected.consumed, actual.consumed) << text;
    }
}

TEST(JsonReader, StringsReadAsPicojsonReadsThem)
{
    const char* const cases[] = {
        R"("")",
        R"("plain")",
        R"("a\"b\\c\/d\be\ff\ng\rh\ti")",
        R"("\u0041\u00e9\u20ac")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83dx")",
        R"("\ud83d\u0041")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\x")",
        R"("\)",
        R"("open)",
        "\"tab\tinside\"",
        "\"line\nfeed\"",
        "\"\x7f\x80\xff\"",
        "\"nul\0inside\"",
        R"({"key\n":"v","k\u0000":1})",
        R"(["a","b\"",["c"]])",
        R"({"a":"x" , "b" : "y"})",
    };
    for (const char* text : cases)
        expectSameAsPicojson(text);
    // In the array above, the entry with the embedded NUL ends at that NUL when it becomes a
    // std::string, so it tests an unclosed string. The explicit length of 12 keeps the NUL, the
    // rest of the word and the closing quote.
    expectSameAsPicojson(std::string("\"nul\0inside\"", 12));
}

// Texts near valid JSON: documents cut short, with bytes changed or inserted, against picojson.
TEST(JsonReader, DamagedDocumentsAreJudgedAsPicojsonJudgesThem)
{
    const std::string seeds[] = {
        R"({"id":1,"name":"echo","params":{"i":"(I32)0","s":"(STR)x\"y\\z\u00e9"},"qiv":"2.0","type":"REQ","ver":3})",
        R"([1,-2.5e3,true,false,null,{"a":[]},"\ud83d\ude00"])",
    };
    const char alphabet[] = "\"\\/ubfnrt0aZ{}[]:,\n\x01\x7f\xc3";
    std::mt19937 rng(1222);
    for (const std::string& seed : seeds) {
        expectSameAsPicojson(seed);
        for (int i = 0; i < 20000; ++i) {
            std::string text = seed;
            for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
                // The position may equal the length: an insertion then appends, while a
                // replacement or a cut changes nothing. The added 1 also avoids a remainder by
                // zero once a cut has emptied the text.
                const std::size_t at = rng() % (text.size() + 1);
                // sizeof counts the NUL that ends the literal, so 1 is taken off to keep it out of
                // the edits.
                const char byte = alphabet[rng() % (sizeof alphabet - 1)];
                switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, byte);
                    break;
                case 1:
                    if (at < text.size())
                        text[at] = byte;
                    break;
                default:
                    text.resize(at);
                    break;
                }
            }
            expectSameAsPicojson(text);
            // Leaves at the first mismatch, because the remaining rounds could add thousands of
            // similar messages.
            if (HasFailure())
                return;
        }
    }
}

} // namespace
