/*
 * Tests the parameters of an HvMsg: how tagged text such as "(I32)5" is read, stored, classified
 * and listed. Tables drive the reads and writes, and each row goes through both the scalar calls
 * and the array calls, which holds the two paths to the same results. Later tests cover names as
 * exact bytes, the kinds told by paramKind and names fetched by index. The largest ones use 100000
 * entries and compare hvMsgWalkedEntries before and after, so the cost of a call is checked by
 * counting.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "hvmsgtestutil.h"
#include "hvmsgwalk.h"

using namespace std::string_literals;

namespace {

// Put into err before a read. It is neither 0 nor -1, so a getter that leaves err alone can be
// told from one that writes a success or failure code.
constexpr int32_t kUntouched = 42;

// A record whose parameter "p" holds the given JSON value (no "p" at all for nullptr).
HvMsg withParam(const char* valueJson)
{
    // The value is JSON text with its own quotes: "(I32)5" gives {"p":"(I32)5"}.
    const std::string params = valueJson == nullptr ? "{}" : "{\"p\":"s + valueJson + "}";
    return decoded(R"({"qiv":"2.0","type":"SIG","ver":1,"name":"x","params":)" + params + "}");
}

// Expected result of one getter: a value read without failure, or nullopt for a failure.
struct ReadCase
{
    // Becomes part of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* label;
    const char* value;
    // At most one of the four results is set in a row, because a value reads only as the kind its
    // tag names. A zero is still a success: "(I32)abc" must read as 0 with no error, whereas "5"
    // without a tag must fail in all four getters.
    std::optional<int32_t> i32;
    std::optional<int64_t> i64;
    std::optional<QByteArray> str;
    std::optional<QByteArray> bin;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.label;
}

// The length is given because the first byte is NUL, where a plain C string would end.
const QByteArray kBytes00010203FF = QByteArray("\x00\x01\x02\xff", 4);

// Each value is read as a scalar and, wrapped in a one-item array, as item 0: both must agree.
const ReadCase kReadCases[] = {
    { "i32", R"("(I32)5")", 5, {}, {}, {} },
    { "i32_min", R"("(I32)-2147483648")", INT32_MIN, {}, {}, {} },
    { "i32_max", R"("(I32)2147483647")", INT32_MAX, {}, {}, {} },
    { "i32_white_space", R"("(I32) \t42\n ")", 42, {}, {}, {} },
    { "i32_no_digits", "\"(I32)\"", 0, {}, {}, {} },
    { "i32_letters", R"("(I32)abc")", 0, {}, {}, {} },
    { "i32_trailing_letters", R"("(I32)12ab")", 0, {}, {}, {} },
    { "i32_overflow", R"("(I32)99999999999")", 0, {}, {}, {} },
    { "i32_just_above_max", R"("(I32)2147483648")", 0, {}, {}, {} },
    { "i32_fraction", R"("(I32)7.5")", 0, {}, {}, {} },
    { "i32_ends_at_nul", R"("(I32)7\u00009")", 7, {}, {}, {} },
    { "i64", R"("(I64)-9000000000")", {}, -9000000000LL, {}, {} },
    { "i64_min", R"("(I64)-9223372036854775808")", {}, LLONG_MIN, {}, {} },
    { "i64_max", R"("(I64)9223372036854775807")", {}, LLONG_MAX, {}, {} },
    { "i64_overflow", R"("(I64)9223372036854775808")", {}, 0, {}, {} },
    { "i64_letters", R"("(I64)x1")", {}, 0, {}, {} },
    { "i32_plus_sign", R"("(I32)+7")", 7, {}, {}, {} },
    { "i32_minus_zero", R"("(I32)-0")", 0, {}, {}, {} },
    { "i32_leading_zeros", R"("(I32)-0000000000002147483648")", INT32_MIN, {}, {}, {} },
    { "i32_just_below_min", R"("(I32)-2147483649")", 0, {}, {}, {} },
    { "i32_every_blank", "\"(I32)\\t\\n\\u000b\\f\\r 8\\t\\n\\u000b\\f\\r \"", 8, {}, {}, {} },
    { "i32_only_blanks", R"("(I32)  ")", 0, {}, {}, {} },
    { "i32_lone_sign", R"("(I32)-")", 0, {}, {}, {} },
    { "i32_two_signs", R"("(I32)+-7")", 0, {}, {}, {} },
    { "i32_blank_after_sign", R"("(I32)- 7")", 0, {}, {}, {} },
    { "i32_blank_between_digits", R"("(I32)1 2")", 0, {}, {}, {} },
    { "i32_hex", R"("(I32)0x10")", 0, {}, {}, {} },
    { "i32_exponent", R"("(I32)1e3")", 0, {}, {}, {} },
    { "i64_just_below_min", R"("(I64)-9223372036854775809")", {}, 0, {}, {} },
    { "i64_far_out_of_range", R"("(I64)123456789012345678901234567890")", {}, 0, {}, {} },
    { "i64_leading_zeros", R"("(I64)+00000000000000000000009223372036854775807")", {}, LLONG_MAX, {}, {} },
    { "i64_blanks", R"("(I64) -42\t")", {}, -42, {}, {} },
    { "str", R"("(STR)hello")", {}, {}, QByteArray("hello"), {} },
    { "str_empty", "\"(STR)\"", {}, {}, QByteArray(), {} },
    { "str_ends_at_nul", R"("(STR)ab\u0000cd")", {}, {}, QByteArray("ab"), {} },
    { "str_holding_tag", R"("(STR)(I32)5")", {}, {}, QByteArray("(I32)5"), {} },
    { "str_utf8", R"("(STR)\u00e9")", {}, {}, QByteArray("\xc3\xa9"), {} },
    { "bin", R"("(BIN)AAEC\/w==")", {}, {}, {}, kBytes00010203FF },
    { "bin_unpadded", R"("(BIN)AAEC\/w")", {}, {}, {}, kBytes00010203FF },
    { "bin_foreign_chars_skipped", R"("(BIN)AA EC\n\/w==")", {}, {}, {}, kBytes00010203FF },
    { "bin_ends_at_nul", R"("(BIN)AAEC\/w==\u0000AAAA")", {}, {}, {}, kBytes00010203FF },
    { "bin_empty", "\"(BIN)\"", {}, {}, {}, QByteArray() },
    { "tag_lower_case", R"("(i32)5")", {}, {}, {}, {} },
    { "tag_truncated", R"("(I32")", {}, {}, {}, {} },
    { "untagged", R"("5")", {}, {}, {}, {} },
    { "empty_string", R"("")", {}, {}, {}, {} },
    { "number", "5", {}, {}, {}, {} },
    { "null", "null", {}, {}, {}, {} },
    { "object", R"({"v":"(I32)5"})", {}, {}, {}, {} },
    { "array", R"(["(I32)5"])", {}, {}, {}, {} },
    { "missing", nullptr, {}, {}, {}, {} },
};

// Calls the getter twice, with an error pointer and with null, and expects the same result both
// times. On failure the result must be T(), which is 0 for the integers and an empty QByteArray
// for the others.
template <typename T>
void expectRead(const char* getter, const std::optional<T>& expected, const std::function<T(int32_t*)>& read)
{
    SCOPED_TRACE(getter);
    int32_t err = kUntouched;
    const T result = read(&err);
    if (expected) {
        EXPECT_EQ(result, *expected);
        // Success does not reset err, so a caller who wants to detect a failure has to set err to
        // something other than -1 before the call.
        EXPECT_EQ(err, kUntouched);
    } else {
        EXPECT_EQ(result, T());
        EXPECT_EQ(err, -1);
    }
    EXPECT_EQ(read(nullptr), result);
}

class ParamRead : public testing::TestWithParam<ReadCase>
{
};

TEST_P(ParamRead, Scalar)
{
    const ReadCase& c = GetParam();
    const HvMsg msg = withParam(c.value);
    // Without this check, rows that expect a failure could pass on a record that was never
    // decoded.
    ASSERT_EQ(msg.type(), SIG);
    expectRead<int32_t>("I32", c.i32, [&](int32_t* e) { return msg.getParamI32("p", e); });
    expectRead<int64_t>("I64", c.i64, [&](int32_t* e) { return msg.getParamI64("p", e); });
    expectRead<QByteArray>("STR", c.str, [&](int32_t* e) { return msg.getParamStr("p", e); });
    expectRead<QByteArray>("BIN", c.bin, [&](int32_t* e) { return msg.getParamBin("p", e); });
    // Each predicate must be true exactly when its getter succeeds. That includes "(I32)abc",
    // which counts as an I32 although its digits can't be read.
    EXPECT_EQ(msg.isParamI32("p"), c.i32.has_value());
    EXPECT_EQ(msg.isParamI64("p"), c.i64.has_value());
    EXPECT_EQ(msg.isParamStr("p"), c.str.has_value());
    EXPECT_EQ(msg.isParamBin("p"), c.bin.has_value());
}

TEST_P(ParamRead, ArrayItem)
{
    const ReadCase& c = GetParam();
    // An array can't hold a missing value, so null takes its place; the getters have to refuse
    // that as well.
    const std::string array = c.value == nullptr ? "[null]" : "["s + c.value + "]";
    const HvMsg msg = withParam(array.c_str());
    ASSERT_TRUE(msg.isArray("p"));
    expectRead<int32_t>("I32", c.i32, [&](int32_t* e) { return msg.getArrayItemI32("p", 0, e); });
    expectRead<int64_t>("I64", c.i64, [&](int32_t* e) { return msg.getArrayItemI64("p", 0, e); });
    expectRead<QByteArray>("STR", c.str, [&](int32_t* e) { return msg.getArrayItemStr("p", 0, e); });
    expectRead<QByteArray>("BIN", c.bin, [&](int32_t* e) { return msg.getArrayItemBin("p", 0, e); });
}

INSTANTIATE_TEST_SUITE_P(Values, ParamRead, testing::ValuesIn(kReadCases),
    [](const testing::TestParamInfo<ReadCase>& testInfo) { return testInfo.param.label; });

// The same value written by a scalar setter and by an array adder.
struct WriteCase
{
    const char* label;
    std::function<void(HvMsg&, const QByteArray&)> set;
    std::function<void(HvMsg&, const QByteArray&)> add;
    // The expected text with its tag, kept as a std::string so that an embedded NUL survives.
    std::string stored;
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.label;
}

// In the bin_padding row the bytes FB FF split into the 6-bit groups 62, 63 and 60, which Base64
// writes as "+", "/" and "8", and one "=" fills up the group of four. The s suffix in the
// str_with_nul row keeps the bytes after the NUL.
const WriteCase kWriteCases[] = {
    { "i32", [](HvMsg& m, const QByteArray& n) { m.setParamI32(n, 5); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemI32(n, 5); }, "(I32)5" },
    { "i32_negative", [](HvMsg& m, const QByteArray& n) { m.setParamI32(n, -3); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemI32(n, -3); }, "(I32)-3" },
    { "i32_min", [](HvMsg& m, const QByteArray& n) { m.setParamI32(n, INT32_MIN); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemI32(n, INT32_MIN); }, "(I32)-2147483648" },
    { "i64", [](HvMsg& m, const QByteArray& n) { m.setParamI64(n, -9000000000LL); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemI64(n, -9000000000LL); }, "(I64)-9000000000" },
    { "i64_max", [](HvMsg& m, const QByteArray& n) { m.setParamI64(n, INT64_MAX); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemI64(n, INT64_MAX); }, "(I64)9223372036854775807" },
    { "str_with_nul", [](HvMsg& m, const QByteArray& n) { m.setParamStr(n, QByteArray("a\0b/\"", 5)); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemStr(n, QByteArray("a\0b/\"", 5)); }, "(STR)a\0b/\""s },
    { "str_empty", [](HvMsg& m, const QByteArray& n) { m.setParamStr(n, QByteArray()); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemStr(n, QByteArray()); }, "(STR)" },
    { "bin", [](HvMsg& m, const QByteArray& n) { m.setParamBin(n, kBytes00010203FF); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemBin(n, kBytes00010203FF); }, "(BIN)AAEC/w==" },
    { "bin_padding", [](HvMsg& m, const QByteArray& n) { m.setParamBin(n, QByteArray("\xfb\xff", 2)); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemBin(n, QByteArray("\xfb\xff", 2)); }, "(BIN)+/8=" },
    { "bin_empty", [](HvMsg& m, const QByteArray& n) { m.setParamBin(n, QByteArray()); },
        [](HvMsg& m, const QByteArray& n) { m.addArrayItemBin(n, QByteArray()); }, "(BIN)" },
};

class ParamWrite : public testing::TestWithParam<WriteCase>
{
};

TEST_P(ParamWrite, ScalarStoresTaggedText)
{
    HvMsg msg;
    GetParam().set(msg, "p");
    // Ends the test when the name is absent, since at() below would throw.
    ASSERT_EQ(msg.params().count("p"), 1u);
    EXPECT_EQ(msg.params().at("p"), picojson::value(GetParam().stored));
}

TEST_P(ParamWrite, ScalarReplacesAnArray)
{
    HvMsg msg;
    // The name holds an array first, so the setter has to replace the whole array and not add to
    // it.
    msg.addArrayItemI32("p", 1);
    GetParam().set(msg, "p");
    EXPECT_FALSE(msg.isArray("p"));
    EXPECT_EQ(msg.params().at("p"), picojson::value(GetParam().stored));
}

TEST_P(ParamWrite, AdderAppendsTaggedText)
{
    HvMsg msg;
    msg.addArrayItemStr("p", "first");
    GetParam().add(msg, "p");
    // An adder appends whatever the kind of the earlier items: the i32 row must give
    // ["(STR)first","(I32)5"].
    const picojson::array expected { picojson::value("(STR)first"), picojson::value(GetParam().stored) };
    EXPECT_EQ(msg.params().at("p"), picojson::value(expected));
}

TEST_P(ParamWrite, AdderDiscardsAScalar)
{
    HvMsg msg;
    msg.setParamStr("p", "scalar");
    GetParam().add(msg, "p");
    // The scalar is dropped and does not become the first item, so the i32 row must give
    // ["(I32)5"].
    EXPECT_EQ(msg.params().at("p"), picojson::value(picojson::array { picojson::value(GetParam().stored) }));
}

INSTANTIATE_TEST_SUITE_P(Values, ParamWrite, testing::ValuesIn(kWriteCases),
    [](const testing::TestParamInfo<WriteCase>& testInfo) { return testInfo.param.label; });

TEST(ParamValues, ReadBackAtTheLimits)
{
    QByteArray everyByte;
    // Covers NUL and the bytes above 0x7f. As 256 leaves a remainder of 1 when divided by 3, the
    // encoded text also ends in two padding characters.
    for (int b = 0; b < 256; ++b) {
        everyByte.append(static_cast<char>(b));
    }
    HvMsg msg;
    msg.setParamI32("i32min", INT32_MIN);
    msg.setParamI32("i32max", INT32_MAX);
    msg.setParamI64("i64min", INT64_MIN);
    msg.setParamI64("i64max", INT64_MAX);
    msg.setParamBin("bin", everyByte);
    msg.addArrayItemBin("bins", everyByte);
    int32_t err = kUntouched;
    EXPECT_EQ(msg.getParamI32("i32min", &err), INT32_MIN);
    EXPECT_EQ(msg.getParamI32("i32max", &err), INT32_MAX);
    EXPECT_EQ(msg.getParamI64("i64min", &err), INT64_MIN);
    EXPECT_EQ(msg.getParamI64("i64max", &err), INT64_MAX);
    EXPECT_EQ(msg.getParamBin("bin", &err), everyByte);
    EXPECT_EQ(msg.getArrayItemBin("bins", 0, &err), everyByte);
    // One check serves all six reads, because a successful read leaves err alone and a failure in
    // any of them would have left -1 behind.
    EXPECT_EQ(err, kUntouched);
}

TEST(ParamNames, AreExactBytes)
{
    HvMsg msg;
    msg.setParamI32("", 1);
    msg.setParamI32("a", 2);
    msg.setParamI32("A", 3);
    msg.setParamI32(QByteArray("a\0b", 3), 4);
    int32_t err = kUntouched;
    EXPECT_EQ(msg.getParamI32("", &err), 1);
    EXPECT_EQ(msg.getParamI32("a", &err), 2);
    EXPECT_EQ(msg.getParamI32("A", &err), 3);
    EXPECT_EQ(msg.getParamI32(QByteArray("a\0b", 3), &err), 4);
    EXPECT_EQ(err, kUntouched);
    // The empty name, two names that differ only in case, and one that continues "a" after a NUL
    // must stay four separate parameters.
    EXPECT_EQ(msg.params().size(), 4u);
}

// Names longer than a short string's inline room, and names that begin another: each is found
// only by its own bytes.
TEST(ParamNames, APrefixOrALongerNameIsAnotherName)
{
    const QByteArray longName(40, 'n');
    HvMsg msg;
    msg.setParamI32("ab", 1);
    msg.setParamI32("abc", 2);
    msg.setParamI32(longName, 3);
    int32_t err = kUntouched;
    EXPECT_EQ(msg.getParamI32("ab", &err), 1);
    EXPECT_EQ(msg.getParamI32("abc", &err), 2);
    EXPECT_EQ(msg.getParamI32(longName, &err), 3);
    EXPECT_EQ(err, kUntouched);
    // Tries a prefix and an extension of both a short and a long stored name: "a" and "abcd"
    // around "ab" and "abc", then 39 and 41 bytes around the name of 40.
    for (const QByteArray& absent : { QByteArray("a"), QByteArray("abcd"), longName.left(39), longName + 'n' }) {
        EXPECT_EQ(msg.paramKind(absent), HvParamKind::None) << absent.constData();
    }
}

TEST(ParamArrays, ScalarTurnedIntoArrayByAdder)
{
    HvMsg msg;
    msg.setParamI32("n", 5);
    msg.addArrayItemI32("n", 7);
    int32_t err = kUntouched;
    // The adder has discarded the scalar 5, so the scalar getter now meets an array and fails.
    EXPECT_EQ(msg.getParamI32("n", &err), 0);
    EXPECT_EQ(err, -1);
    // Has to be set again, since the successful reads that follow would leave the earlier -1 in
    // place.
    err = kUntouched;
    EXPECT_EQ(msg.getArraySize("n", &err), 1);
    EXPECT_EQ(msg.getArrayItemI32("n", 0, &err), 7);
    EXPECT_EQ(err, kUntouched);
}

TEST(ParamArrays, EmptyArrayHasSizeZeroAndNoItems)
{
    HvMsg msg;
    msg.addArrayItemI32("a", 1);
    msg.setEmptyArray("a");
    int32_t err = kUntouched;
    EXPECT_EQ(msg.getArraySize("a", &err), 0);
    EXPECT_EQ(err, kUntouched);
    // Index 0 is already out of range in an empty array.
    EXPECT_EQ(msg.getArrayItemI32("a", 0, &err), 0);
    EXPECT_EQ(err, -1);
    msg.setParamI32("s", 1);
    // Here the name holds a scalar, which must give way to the empty array.
    msg.setEmptyArray("s");
    EXPECT_TRUE(msg.isArray("s"));
}

TEST(ParamArrays, SizeFailsOnScalarsAndMissingNames)
{
    HvMsg msg;
    msg.setParamStr("s", "x");
    for (const char* name : { "s", "missing" }) {
        int32_t err = kUntouched;
        EXPECT_EQ(msg.getArraySize(name, &err), 0) << name;
        EXPECT_EQ(err, -1) << name;
        EXPECT_EQ(msg.getArraySize(name, nullptr), 0) << name;
        EXPECT_FALSE(msg.isArray(name)) << name;
    }
}

// Items of mixed kinds, read by index: each read succeeds only on its own kind and inside the array.
struct ItemCase
{
    int32_t index;
    std::optional<int32_t> i32;
    std::optional<QByteArray> str;
};

TEST(ParamArrays, ItemsByIndexAndKind)
{
    HvMsg msg;
    msg.addArrayItemI32("m", 1);
    msg.addArrayItemStr("m", "x");
    // Only indexes 0 and 1 lie inside the array. The neighbours -1 and 2 and both ends of the
    // int32 range must fail for each kind.
    const ItemCase cases[] = {
        { -1, {}, {} },
        { 0, 1, {} },
        { 1, {}, QByteArray("x") },
        { 2, {}, {} },
        { INT32_MIN, {}, {} },
        { INT32_MAX, {}, {} },
    };
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.index);
        expectRead<int32_t>("I32", c.i32, [&](int32_t* e) { return msg.getArrayItemI32("m", c.index, e); });
        expectRead<QByteArray>("STR", c.str, [&](int32_t* e) { return msg.getArrayItemStr("m", c.index, e); });
        // No item is an I64 or a BIN, so these two getters must fail at each index, including the
        // valid ones.
        expectRead<int64_t>("I64", {}, [&](int32_t* e) { return msg.getArrayItemI64("m", c.index, e); });
        expectRead<QByteArray>("BIN", {}, [&](int32_t* e) { return msg.getArrayItemBin("m", c.index, e); });
    }
}

// The kind of "p" for each JSON value it may hold: one of the getters' kinds only when those
// getters read the whole value.
TEST(ParamKinds, OfEveryValue)
{
    // The literals use the delimiter j because a value such as "(I32)" contains a parenthesis
    // followed by a quote, which would close a plain raw string.
    const struct
    {
        const char* value;
        // The kind follows the tag and not the digits, so "(I32)abc" is still I32. An array has a
        // typed kind only when its items share one known tag; ["(I32)1","(STR)x"] gives Other.
        HvParamKind kind;
    } cases[] = {
        { nullptr, HvParamKind::None },
        { R"j("(I32)5")j", HvParamKind::I32 },
        { R"j("(I32)abc")j", HvParamKind::I32 },
        { R"j("(I32)")j", HvParamKind::I32 },
        { R"j("(I64)-9000000000")j", HvParamKind::I64 },
        { R"j("(STR)")j", HvParamKind::Str },
        { R"j("(BIN)AAEC/w==")j", HvParamKind::Bin },
        { R"j(["(I32)1","(I32)2"])j", HvParamKind::I32Array },
        { R"j(["(I64)1"])j", HvParamKind::I64Array },
        { R"j(["(STR)a","(STR)"])j", HvParamKind::StrArray },
        { R"j(["(BIN)"])j", HvParamKind::BinArray },
        { "[]", HvParamKind::EmptyArray },
        { "5", HvParamKind::Other },
        { "true", HvParamKind::Other },
        { "null", HvParamKind::Other },
        { R"j({"a":"(I32)1"})j", HvParamKind::Other },
        { R"j("plain")j", HvParamKind::Other },
        { R"j("(I32")j", HvParamKind::Other },
        { R"j("(i32)5")j", HvParamKind::Other },
        { R"j("(XYZ)5")j", HvParamKind::Other },
        { R"j(["(I32)1","(STR)x"])j", HvParamKind::Other },
        { R"j(["(I32)1",5])j", HvParamKind::Other },
        { R"j(["x"])j", HvParamKind::Other },
        { R"j([["(I32)1"]])j", HvParamKind::Other },
    };
    for (const auto& c : cases) {
        const HvMsg msg = withParam(c.value);
        EXPECT_EQ(msg.paramKind("p"), c.kind) << (c.value ? c.value : "(missing)");
        // No row defines "q", so it must be None whatever "p" holds.
        EXPECT_EQ(msg.paramKind("q"), HvParamKind::None);
    }
}

TEST(ParamKinds, FollowTheSetters)
{
    HvMsg msg;
    msg.setParamI32("n", 5);
    EXPECT_EQ(msg.paramKind("n"), HvParamKind::I32);
    // The adder drops the scalar 5, so the array holds a single I64 item and gets a typed kind.
    msg.addArrayItemI64("n", 7);
    EXPECT_EQ(msg.paramKind("n"), HvParamKind::I64Array);
    msg.addArrayItemBin("n", "x");
    EXPECT_EQ(msg.paramKind("n"), HvParamKind::Other) << "mixed items";
    msg.setEmptyArray("n");
    EXPECT_EQ(msg.paramKind("n"), HvParamKind::EmptyArray);
    msg.setParamBin("n", "");
    EXPECT_EQ(msg.paramKind("n"), HvParamKind::Bin);
    msg.setParamStr(QByteArray("a\0b", 3), "");
    EXPECT_EQ(msg.paramKind(QByteArray("a\0b", 3)), HvParamKind::Str);
    EXPECT_EQ(msg.paramKind("a"), HvParamKind::None) << "names are exact bytes";
}

// Names come in the map's order, by unsigned bytes, each once, with embedded NULs kept.
TEST(ParamListing, NamesInByteOrderEachOnce)
{
    const HvMsg msg = decoded(R"j({"qiv":"2.0","type":"REQ","id":1,"ver":1,"name":"x","params":)j"
                              R"j({"b":"(I32)1","":"(STR)","a":5,"\u00e9":[],"B":"(I32)2",)j"
                              R"j("a\u0000z":"(STR)","b":"(I32)3"}})j");
    // The text has seven members, but "b" appears twice, so six names remain. By unsigned bytes
    // "B" (0x42) comes before "a" (0x61) and C3 A9 comes last; compared as signed chars, C3 would
    // sort ahead of "B".
    const QList<QByteArray> expected = { "", "B", "a", QByteArray("a\0z", 3), "b", "\xC3\xA9" };
    EXPECT_EQ(msg.paramNames(), expected);
    ASSERT_EQ(msg.paramCount(), expected.size());
    for (int32_t i = 0; i < msg.paramCount(); ++i)
        EXPECT_EQ(msg.paramName(i), expected[i]) << i;
    // An index out of range gives an empty name, just like index 0 of this record, whose real name
    // is empty. A caller therefore has to go by paramCount and not by an empty result.
    EXPECT_EQ(msg.paramName(-1), QByteArray());
    EXPECT_EQ(msg.paramName(msg.paramCount()), QByteArray());
    EXPECT_EQ(msg.paramName(INT32_MAX), QByteArray());
    int32_t err = kUntouched;
    EXPECT_EQ(msg.getParamI32("b", &err), 3) << "the last of duplicate keys";

    const HvMsg empty;
    EXPECT_TRUE(empty.paramNames().isEmpty());
    EXPECT_EQ(empty.paramCount(), 0);
    EXPECT_EQ(empty.paramName(0), QByteArray());
}

// As many parameters as a peer may send in one line of a few megabytes.
constexpr int32_t kLargeCount = 100000;

// A request of kLargeCount parameters "p0", "p1", ..., and its names in the map's order, which
// is not the order of the text.
struct LargeRequest
{
    HvMsg msg;
    std::vector<QByteArray> names;
};

LargeRequest largeRequest()
{
    std::string json = R"({"qiv":"2.0","type":"REQ","id":1,"ver":1,"name":"x","params":{)";
    std::vector<std::string> names;
    for (int32_t i = 0; i < kLargeCount; ++i) {
        names.push_back("p" + std::to_string(i));
        json += (i == 0 ? "\"" : ",\"") + names.back() + R"(":"(I32)1")";
    }
    json += "}}";
    // Sorting as strings gives the order expected of the map, in which "p10" comes before "p2"
    // although the text lists "p2" first.
    std::sort(names.begin(), names.end());
    LargeRequest large { decoded(json), {} };
    std::transform(names.begin(), names.end(), std::back_inserter(large.names), QByteArray::fromStdString);
    return large;
}

// Every index once: in order, in reverse and shuffled.
std::vector<std::vector<int32_t>> readingOrders(int32_t count)
{
    std::vector<int32_t> forward(static_cast<std::size_t>(count));
    std::iota(forward.begin(), forward.end(), 0);
    std::vector<int32_t> shuffled = forward;
    // The fixed seed gives the same shuffled order on each run with the same standard library.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20240517));
    return { forward, std::vector<int32_t>(forward.rbegin(), forward.rend()), shuffled };
}

// Reads the name at every index in every order; reports only the first wrong one of each order.
void expectNames(const HvMsg& msg, const std::vector<QByteArray>& names, const char* label)
{
    // A wrong count ends this check at once, because the orders below are built from paramCount()
    // and could index past the end of names.
    ASSERT_EQ(msg.paramCount(), static_cast<int32_t>(names.size())) << label;
    for (const std::vector<int32_t>& order : readingOrders(msg.paramCount())) {
        const auto wrong = std::find_if(order.begin(), order.end(),
            [&](int32_t i) { return msg.paramName(i) != names[static_cast<std::size_t>(i)]; });
        // One wrong index is enough to show the fault; a bad listing could otherwise print 100000
        // failures.
        if (wrong != order.end()) {
            ADD_FAILURE() << label << ": index " << *wrong << " gives " << msg.paramName(*wrong).toStdString()
                          << ", not " << names[static_cast<std::size_t>(*wrong)].toStdString();
        }
    }
    EXPECT_EQ(msg.paramName(msg.paramCount()), QByteArray()) << label;
}

// Each record is listed after the one before it, so that an index kept from a record it was
// copied or moved from, or from what it held before, gives a wrong name (or, under
// AddressSanitizer, a use after free).
TEST(ParamListing, EveryNameOfALargeMessageAtItsIndexInAnyOrder)
{
    LargeRequest large = largeRequest();
    // Reading the names here matters for the next step: the copy is then taken from a record that
    // has already been listed.
    expectNames(large.msg, large.names, "decoded");

    HvMsg copy = large.msg;
    // The original is cleared before the copy is first read, so a copy that still relied on the
    // original would show it.
    large.msg.clear();
    expectNames(copy, large.names, "copy of a listed record, the original cleared");

    const HvMsg moved = std::move(copy);
    expectNames(moved, large.names, "moved from a listed record");

    // Listing a small record first gives the assignment below something stale to replace: two
    // names must become 100000.
    HvMsg assigned = decoded(R"({"qiv":"2.0","type":"SIG","ver":1,"name":"s","params":{"a":"(I32)1","b":[]}})");
    expectNames(assigned, { "a", "b" }, "small");
    assigned = moved;
    expectNames(assigned, large.names, "assigned over a listed record");

    // "p5" already exists, so its value changes while the names and their indexes stay the same.
    assigned.setParamI32("p5", 7);
    expectNames(assigned, large.names, "a value replaced");
    assigned.addArrayItemStr("p5x", "new");
    // Puts the new name at its sorted place in the expected list. As "x" sorts after the digits,
    // "p5x" lands between "p59999" and "p6", and each later name moves up by one index.
    large.names.insert(std::upper_bound(large.names.begin(), large.names.end(), QByteArray("p5x")), "p5x");
    expectNames(assigned, large.names, "a name added");

    // Decoding into a filled record must replace its parameters, so "z" is the one name left.
    assigned.fromJson(R"({"qiv":"2.0","type":"SIG","ver":1,"name":"s","params":{"z":"(I32)1"}})");
    expectNames(assigned, { "z" }, "decoded over a listed record");
}

// Counted, not timed: a name is found by its index without stepping through the map, so listing
// a record walks it once however the names are read, and a copy once more for its own index.
TEST(ParamListing, ListingWalksTheMapOncePerRecord)
{
    const LargeRequest large = largeRequest();
    // Read after the record has been decoded, so that whatever building it cost is left out of the
    // difference.
    const uint64_t before = hvMsgWalkedEntries();
    for (const std::vector<int32_t>& order : readingOrders(kLargeCount)) {
        for (const int32_t i : order) {
            // The name itself is dropped, as only the number of entries walked matters here.
            large.msg.paramName(i);
        }
    }
    // Three orders make 300000 reads, yet the count may grow by 100000 only, which is one walk
    // over the map.
    EXPECT_EQ(hvMsgWalkedEntries() - before, static_cast<uint64_t>(kLargeCount));

    HvMsg copy = large.msg;
    copy.paramName(kLargeCount - 1);
    copy.paramName(0);
    // The copy adds one walk of its own at its first read and none at the second, which brings the
    // total to 200000.
    EXPECT_EQ(hvMsgWalkedEntries() - before, 2u * kLargeCount);
}

// A host that reads the items of an array with the wrong reader is told why at each item; that
// must not step through the array, which paramKind() has to do.
TEST(ReadFault, ARefusedItemOfALargeArrayIsToldWithoutAWalk)
{
    HvMsg msg;
    msg.makeSignal(1, "s");
    for (int32_t i = 0; i < kLargeCount; ++i) {
        // Each item is an I32, so reading one as a string below fails because of its kind and not
        // because of its index.
        msg.addArrayItemI32("items", i);
    }
    const struct
    {
        int32_t index;
        HvReadFault fault;
    } rows[] = {
        { -1, HvReadFault::IndexOutOfRange },
        { 0, HvReadFault::WrongKind },
        { kLargeCount - 1, HvReadFault::WrongKind },
        { kLargeCount, HvReadFault::IndexOutOfRange },
    };
    // Taken once the array is complete, so that only the reads and the fault queries are measured.
    const uint64_t before = hvMsgWalkedEntries();
    for (const auto& row : rows) {
        // Starts at 0 and is fresh for each row, so a -1 can come only from this read.
        int32_t err = 0;
        EXPECT_EQ(msg.getArrayItemStr("items", row.index, &err), QByteArray()) << row.index;
        EXPECT_EQ(err, -1) << row.index;
        EXPECT_EQ(msg.readFault("items", &row.index), row.fault) << row.index;
    }
    // The index passed is 0, which would be valid in "items"; a missing name must be reported as
    // Missing and not as an index out of range.
    EXPECT_EQ(msg.readFault("absent", &rows[1].index), HvReadFault::Missing);
    EXPECT_EQ(hvMsgWalkedEntries(), before);
    EXPECT_EQ(msg.paramKind("items"), HvParamKind::I32Array);
    // The unchanged count above would prove nothing if array items were never counted, so a call
    // that has to look at each item comes last and must add 100000.
    EXPECT_EQ(hvMsgWalkedEntries() - before, static_cast<uint64_t>(kLargeCount)) << "the count sees a walk";
}

} // namespace
