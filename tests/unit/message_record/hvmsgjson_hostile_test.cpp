/*
 * Drives the message decoder with nesting a million levels deep, with cut-off messages and with
 * very large valid ones. Broken input must leave the record empty rather than crash or leave some
 * fields set. Large input must survive toJson followed by fromJson unchanged.
 */
#include <gtest/gtest.h>

#include "hvmsgtestutil.h"

namespace {

constexpr int kDeep = 1000000;

HvMsg decodedFrom(const QByteArray& text)
{
    HvMsg msg;
    msg.fromJson(text);
    return msg;
}

TEST(HostileInput, MillionNestedArraysGiveTheEmptyRecord)
{
    EXPECT_TRUE(decodedFrom(QByteArray(kDeep, '[')).isEmpty());
    // Balanced brackets rule out a missing one as the reason for the empty record.
    EXPECT_TRUE(decodedFrom(QByteArray(kDeep, '[') + QByteArray(kDeep, ']')).isEmpty());
}

TEST(HostileInput, MillionNestedObjectsGiveTheEmptyRecord)
{
    QByteArray text;
    // Each level adds the five bytes {"a":, so this is the exact final size.
    text.reserve(kDeep * 5);
    for (int i = 0; i < kDeep; ++i) {
        text += "{\"a\":";
    }
    EXPECT_TRUE(decodedFrom(text).isEmpty());
}

TEST(HostileInput, DeepNestingInsideAValidMessageGivesTheEmptyRecord)
{
    const QByteArray head = R"({"qiv":"2.0","type":"ALI","x":)";
    EXPECT_TRUE(decodedFrom(head + QByteArray(kDeep, '[') + QByteArray(kDeep, ']') + "}").isEmpty());
}

TEST(HostileInput, EveryProperPrefixOfAMessageGivesTheEmptyRecord)
{
    HvMsg res;
    res.makeResponse(decoded(R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping"})"), 1, "e/\"");
    // The explicit length keeps the leading NUL, where a C string would end.
    res.setParamBin("data", QByteArray("\x00\x01\x02\xff", 4));
    res.addArrayItemStr("tags", "a");
    const QByteArray json = res.toJson();
    for (int size = 0; size < json.size(); ++size) {
        EXPECT_TRUE(decodedFrom(json.left(size)).isEmpty()) << json.left(size).constData();
    }
    // The uncut text must decode, or the loop would also pass with an encoder whose output is
    // useless.
    EXPECT_EQ(fieldsOf(decodedFrom(json)), fieldsOf(res));
}

TEST(LargeInput, TenMegabyteStringValue)
{
    QByteArray block;
    // Starts at 1 because a string parameter reads back only up to its first NUL.
    for (int b = 1; b < 256; ++b) {
        block.append(static_cast<char>(b));
    }
    QByteArray big;
    while (big.size() < 10 * 1024 * 1024) {
        big += block;
    }
    HvMsg sig;
    sig.makeSignal(1, "big");
    sig.setParamStr("s", big);
    const HvMsg back = decodedFrom(sig.toJson());
    int32_t err = 0;
    EXPECT_EQ(back.getParamStr("s", &err), big);
    EXPECT_EQ(err, 0);
}

TEST(LargeInput, MillionArrayItems)
{
    HvMsg sig;
    sig.makeSignal(1, "many");
    sig.setEmptyArray("a");
    for (int i = 0; i < kDeep; ++i) {
        sig.addArrayItemI32("a", i);
    }
    const HvMsg back = decodedFrom(sig.toJson());
    int32_t err = 0;
    ASSERT_EQ(back.getArraySize("a", &err), kDeep);
    EXPECT_EQ(back.getArrayItemI32("a", kDeep - 1, &err), kDeep - 1);
    EXPECT_EQ(err, 0);
}

} // namespace
