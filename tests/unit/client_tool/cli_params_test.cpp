/*
 * Checks parseParam, which reads one key=kind:value argument and sets it as a parameter of an
 * HvMsg. Results are mostly compared as JSON text, which paramsJson makes from the message's whole
 * parameter object, so a stray or lost parameter shows up as well. Two tables cover accepted and
 * refused arguments; a fixture adds a real file for bin values given as @path.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "cliparams.h"

namespace {

// picojson keeps an object in a std::map, so the keys come out sorted whatever order they were set
// in.
QByteArray paramsJson(const HvMsg& msg)
{
    return QByteArray::fromStdString(picojson::value(msg.params()).serialize());
}

struct GoodCase
{
    const char* arg;
    // Rows in which a bracket is followed by a quote, as after an empty (STR), need the raw string
    // delimiter j, or the literal would end there.
    const char* json;
};

// Values as the wire carries them; picojson writes "/" as "\/".
const GoodCase kGoodCases[] = {
    { "n=i32:42", R"({"n":"(I32)42"})" },
    { "n=i32:-2147483648", R"({"n":"(I32)-2147483648"})" },
    { "n=i32:+7", R"({"n":"(I32)7"})" },
    { "N=I32:1", R"({"N":"(I32)1"})" },
    { "big=i64:-9000000000", R"({"big":"(I64)-9000000000"})" },
    { "big=i64:9223372036854775807", R"({"big":"(I64)9223372036854775807"})" },
    { "s=str:hello world", R"({"s":"(STR)hello world"})" },
    { "s=str:", R"j({"s":"(STR)"})j" },
    { "s=str:a:b=c", R"({"s":"(STR)a:b=c"})" },
    { "s=str:@not-a-file", R"({"s":"(STR)@not-a-file"})" },
    { "s=str:a,b", R"({"s":"(STR)a,b"})" },
    { "b=bin:00ff10", R"({"b":"(BIN)AP8Q"})" },
    { "b=bin:00FF10", R"({"b":"(BIN)AP8Q"})" },
    { "b=bin:", R"j({"b":"(BIN)"})j" },
    { "ns=i32[]:1,2,3", R"({"ns":["(I32)1","(I32)2","(I32)3"]})" },
    { "ls=i64[]:-9000000000,0", R"({"ls":["(I64)-9000000000","(I64)0"]})" },
    { "tags=str[]:a,b", R"({"tags":["(STR)a","(STR)b"]})" },
    { "tags=str[]:a\\,b,c\\\\", R"({"tags":["(STR)a,b","(STR)c\\"]})" },
    { "tags=str[]:,", R"j({"tags":["(STR)","(STR)"]})j" },
    { "bs=bin[]:00,ff", R"({"bs":["(BIN)AA==","(BIN)\/w=="]})" },
    { "xs=i32[]:", R"({"xs":[]})" },
    { "xs=str[]:", R"({"xs":[]})" },
};

TEST(CliParams, EveryKindAndArray)
{
    // For example, b=bin:00ff10 is the bytes 0, 255 and 16, which are AP8Q in Base64. A lone comma
    // makes two empty strings, while nothing after the colon makes an array without elements.
    for (const GoodCase& c : kGoodCases) {
        HvMsg msg;
        QByteArray error;
        EXPECT_TRUE(parseParam(c.arg, &msg, &error)) << c.arg << ": " << error.constData();
        EXPECT_EQ(paramsJson(msg), QByteArray(c.json)) << c.arg;
    }
}

struct BadCase
{
    const char* arg;
    const char* reason;
};

// The first = ends the key, so k=v=str:x has the kind "v=str"; a = inside the value is accepted,
// as kGoodCases shows. A comma at the end opens one more element, which is empty and so no number.
const BadCase kBadCases[] = {
    { "n", "expected key=kind:value" },
    { "=i32:1", "the key is empty" },
    { "n=i32", "no ':' after the kind" },
    { "n=5", "no ':' after the kind" },
    { "n=int:1", "unknown kind \"int\"" },
    { "n=i32[:1", "unknown kind \"i32[\"" },
    { "n=:1", "unknown kind \"\"" },
    { "k=v=str:x", "unknown kind \"v=str\"" },
    { "n=i32:", "\"\" is not an i32 number" },
    { "n=i32:1.5", "\"1.5\" is not an i32 number" },
    { "n=i32: 1", "\" 1\" is not an i32 number" },
    { "n=i32:0x10", "\"0x10\" is not an i32 number" },
    { "n=i32:2147483648", "\"2147483648\" is not an i32 number" },
    { "n=i32:-", "\"-\" is not an i32 number" },
    { "n=i64:9223372036854775808", "is not an i64 number" },
    { "ns=i32[]:1,x", "\"x\" is not an i32 number" },
    { "ns=i32[]:1,", "\"\" is not an i32 number" },
    { "b=bin:0", "\"0\" is neither hex" },
    { "b=bin:zz", "\"zz\" is neither hex" },
    { "b=bin:00 ff", "is neither hex" },
    { "bs=bin[]:00,f", "\"f\" is neither hex" },
};

TEST(CliParams, RejectsWithTheReasonAndLeavesTheMessage)
{
    for (const BadCase& c : kBadCases) {
        HvMsg msg;
        // Set beforehand to prove that a refused argument changes nothing: ns=i32[]:1,x fails at
        // its second element, and ns must still hold this single 1, not part of an array.
        msg.setParamI32("n", 1);
        msg.setParamI32("ns", 1);
        QByteArray error;
        EXPECT_FALSE(parseParam(c.arg, &msg, &error)) << c.arg;
        EXPECT_TRUE(error.contains(c.reason)) << c.arg << " gave: " << error.constData();
        EXPECT_TRUE(error.startsWith(QByteArray("bad parameter \"") + c.arg + "\"")) << error.constData();
        EXPECT_EQ(paramsJson(msg), QByteArray(R"({"n":"(I32)1","ns":"(I32)1"})")) << c.arg;
    }
}

TEST(CliParams, ReplacesWhatTheNameHeld)
{
    HvMsg msg;
    QByteArray error;
    ASSERT_TRUE(parseParam("x=i32[]:1,2", &msg, &error));
    ASSERT_TRUE(parseParam("x=str:s", &msg, &error));
    ASSERT_TRUE(parseParam("y=i32:1", &msg, &error));
    ASSERT_TRUE(parseParam("y=i32[]:3", &msg, &error));
    EXPECT_EQ(paramsJson(msg), QByteArray(R"({"x":"(STR)s","y":["(I32)3"]})"));
}

class CliParamsFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile file(dir.filePath("data.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed, and its bytes written out, when it goes out of scope at the end of
        // SetUp, before the test body reads the path.
        file.write(QByteArray::fromHex("000102ff"));
    }

    QByteArray path(const char* name) const { return dir.filePath(name).toLocal8Bit(); }

    // Removes itself and its contents when the fixture is destroyed, so each test starts with a
    // new directory.
    QTemporaryDir dir;
};

TEST_F(CliParamsFile, BinFromAFile)
{
    HvMsg msg;
    QByteArray error;
    ASSERT_TRUE(parseParam("b=bin:@" + path("data.bin"), &msg, &error)) << error.constData();
    // Hex and @path may be mixed in one array: the byte 0x10 gives EA==, the file's four bytes the
    // second element.
    ASSERT_TRUE(parseParam("bs=bin[]:10,@" + path("data.bin"), &msg, &error)) << error.constData();
    EXPECT_EQ(msg.getParamBin("b", nullptr), QByteArray::fromHex("000102ff"));
    EXPECT_EQ(paramsJson(msg), QByteArray(R"({"b":"(BIN)AAEC\/w==","bs":["(BIN)EA==","(BIN)AAEC\/w=="]})"));
}

TEST_F(CliParamsFile, MissingFileIsNamed)
{
    HvMsg msg;
    QByteArray error;
    EXPECT_FALSE(parseParam("b=bin:@" + path("missing.bin"), &msg, &error));
    EXPECT_TRUE(error.contains("cannot read \"" + path("missing.bin") + "\"")) << error.constData();
    // The key b has to be absent, not present with an empty value.
    EXPECT_TRUE(msg.params().empty());
}

} // namespace
