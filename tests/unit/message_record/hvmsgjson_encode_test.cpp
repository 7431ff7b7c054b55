#include <climits>
#include <functional>
#include <gtest/gtest.h>

#include "hvmsgtestutil.h"

using namespace std::string_literals;

namespace {

// The request that the reply rows answer. Its id 7 must come back as their req_id and its name and
// ver 3 as their own, while count and tags must not: the ack row expects empty params.
HvMsg pingRequest()
{
    HvMsg req = decoded(R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping"})");
    req.setParamI32("count", 5);
    req.addArrayItemStr("tags", "a");
    req.addArrayItemStr("tags", "b");
    return req;
}

struct EncodeCase
{
    const char* label;
    // Builds the record inside the running test, so the two tests of a row work on separate
    // records.
    std::function<HvMsg()> build;
    std::string json;
};

// Found by GoogleTest through the argument's type; a failure then shows the row's label.
void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.label;
}

// Labels become test names, so they must be unique and keep to letters, digits and underscores. In
// the expected texts the keys stand in byte order, from err_code to ver.
const EncodeCase kEncodeCases[] = {
    { "request", pingRequest,
        R"({"id":7,"name":"ping","params":{"count":"(I32)5","tags":["(STR)a","(STR)b"]},"qiv":"2.0","type":"REQ","ver":3})" },
    { "response_with_binary",
        [] {
            HvMsg res;
            res.makeResponse(pingRequest(), 0, "");
            // The reply's own id is separate from the request's: this row expects id 4 beside
            // req_id 7.
            res.setId(4);
            // The size is given because the first byte is NUL. 00 01 02 encodes to AAEC and ff to
            // /w==, and the JSON text then writes the slash as \/.
            res.setParamBin("data", QByteArray("\x00\x01\x02\xff", 4));
            return res;
        },
        R"({"err_code":0,"err_text":"","id":4,"name":"ping","params":{"data":"(BIN)AAEC\/w=="},"qiv":"2.0","req_id":7,"type":"RES","ver":3})" },
    { "ack",
        [] {
            HvMsg ack;
            // No id is set, yet the expected text holds "id":0: an ACK writes the key even for
            // zero, unlike a SIG.
            ack.makeAck(pingRequest(), 0, "");
            return ack;
        },
        R"({"err_code":0,"err_text":"","id":0,"name":"ping","params":{},"qiv":"2.0","req_id":7,"type":"ACK","ver":3})" },
    { "alive",
        [] {
            HvMsg ali;
            ali.makeAlive();
            // An ALI is written without params, so this value must not show in the text.
            ali.setParamI32("dropped", 1);
            return ali;
        },
        R"({"qiv":"2.0","type":"ALI"})" },
    { "signal_with_i64",
        [] {
            HvMsg sig;
            sig.makeSignal(3, "status");
            // Below INT32_MIN, so the value needs the 64-bit setter and its I64 tag.
            sig.setParamI64("big", -9000000000LL);
            return sig;
        },
        R"({"name":"status","params":{"big":"(I64)-9000000000"},"qiv":"2.0","type":"SIG","ver":3})" },
    { "signal_stamped",
        [] {
            HvMsg sig;
            sig.makeSignal(2, "status");
            // A SIG writes its id once it is not zero; the signal row above sets none and expects
            // no id key.
            sig.setId(2);
            return sig;
        },
        R"({"id":2,"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":2})" },
    { "signal_stamped_negative", [] { return decoded(R"({"qiv":"2.0","type":"SIG","id":-6,"ver":1,"name":"s"})"); },
        R"({"id":-6,"name":"s","params":{},"qiv":"2.0","type":"SIG","ver":1})" },
    { "empty_record", [] { return HvMsg(); }, "" },
    { "link",
        [] {
            HvMsg lnk;
            lnk.makeLink(2);
            return lnk;
        },
        R"({"params":{},"qiv":"2.0","type":"LNK","ver":2})" },
    { "break",
        [] {
            HvMsg brk;
            brk.makeBreak(-3, "gone");
            return brk;
        },
        R"({"err_code":-3,"err_text":"gone","params":{},"qiv":"2.0","type":"BRK","ver":0})" },
    { "service_response",
        [] {
            HvMsg srs;
            // A service response takes req_id 1, ver 0 and the name from the request it answers.
            srs.makeServiceResponse(decoded(R"({"qiv":"2.0","type":"SRQ","id":1,"ver":0,"name":"hello"})"), 0, "");
            return srs;
        },
        R"({"err_code":0,"err_text":"","id":0,"name":"hello","params":{},"qiv":"2.0","req_id":1,"type":"SRS","ver":0})" },
    { "service_request", [] { return decoded(R"({"qiv":"2.0","type":"SRQ","id":1,"ver":0,"name":"hello"})"); },
        R"({"id":1,"name":"hello","params":{},"qiv":"2.0","type":"SRQ","ver":0})" },
    { "info_drops_uncarried_keys",
        [] { return decoded(R"({"qiv":"2.0","type":"INF","id":5,"req_id":6,"ver":1,"name":"i","err_code":2})"); },
        R"({"name":"i","params":{},"qiv":"2.0","type":"INF","ver":1})" },
    { "service_signal", [] { return decoded(R"({"qiv":"2.0","type":"SSI","ver":1,"name":"s"})"); },
        R"({"name":"s","params":{},"qiv":"2.0","type":"SSI","ver":1})" },
    { "integer_extremes",
        [] {
            HvMsg res;
            // The request's INT32_MIN id must reach req_id, and INT32_MAX must pass as the error
            // code, both as plain digits without an exponent.
            res.makeResponse(
                decoded(R"({"qiv":"2.0","type":"REQ","id":-2147483648,"ver":-1,"name":"n"})"), INT32_MAX, "");
            res.setId(INT32_MIN);
            return res;
        },
        R"({"err_code":2147483647,"err_text":"","id":-2147483648,"name":"n","params":{},"qiv":"2.0","req_id":-2147483648,"type":"RES","ver":-1})" },
    { "escapes_in_texts",
        [] {
            HvMsg brk;
            brk.makeBreak(0, QByteArray("\"\\/\b\f\n\r\t\x01\x1f\x7f\x80\xff\0z", 15));
            return brk;
        },
        "{\"err_code\":0,\"err_text\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\x80\xff\\u0000z\","
        "\"params\":{},\"qiv\":\"2.0\",\"type\":\"BRK\",\"ver\":0}"s },
    { "escapes_in_parameters",
        [] {
            HvMsg sig;
            sig.makeSignal(1, "a/b");
            // Parameter names are escaped by the same rules as values: the quote and the slash in
            // the key each gain a backslash.
            sig.setParamStr("k\"/ey", "v/\n");
            return sig;
        },
        R"({"name":"a\/b","params":{"k\"\/ey":"(STR)v\/\n"},"qiv":"2.0","type":"SIG","ver":1})" },
    { "parameter_keys_in_byte_order",
        [] {
            HvMsg sig;
            sig.makeSignal(1, "k");
            // Set out of order on purpose of the check: the text must list the empty key, Z, a,
            // aa, b and then the key starting with 0xc3. That last place holds only if bytes
            // compare as unsigned.
            for (const char* key : { "b", "\xc3\xa9", "aa", "", "Z", "a" }) {
                sig.setParamI32(key, 0);
            }
            return sig;
        },
        "{\"name\":\"k\",\"params\":{\"\":\"(I32)0\",\"Z\":\"(I32)0\",\"a\":\"(I32)0\",\"aa\":\"(I32)0\","
        "\"b\":\"(I32)0\",\"\xc3\xa9\":\"(I32)0\"},\"qiv\":\"2.0\",\"type\":\"SIG\",\"ver\":1}" },
    { "foreign_parameter_values_kept",
        [] {
            // Values without a type tag stay plain JSON through decoding and encoding. Doubles are
            // written with up to 17 significant digits, so 1e300 comes back as
            // 1.0000000000000001e+300, and -0 keeps its sign.
            return decoded(R"({"qiv":"2.0","type":"SIG","ver":1,"name":"k","params":{"n":5,"f":0.5,"g":1e300,)"
                           R"("h":1e22,"m":-0,"t":true,"z":null,"o":{"x":[1,"y",[]]},"s":"untagged"}})");
        },
        R"({"name":"k","params":{"f":0.5,"g":1.0000000000000001e+300,"h":1e+22,"m":-0,"n":5,"o":{"x":[1,"y",[]]},)"
        R"("s":"untagged","t":true,"z":null},"qiv":"2.0","type":"SIG","ver":1})" },
};

class Encode : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(Encode, ExactText)
{
    const QByteArray json = GetParam().build().toJson();
    EXPECT_EQ(json, bytes(GetParam().json));
}

// Stamping an id for sending encodes the record as a copy with that id would be encoded.
TEST_P(Encode, WithAnotherIdAsAStampedCopy)
{
    const HvMsg msg = GetParam().build();
    HvMsg copy(msg);
    // An id that no row uses, so a text still holding the old id cannot match by chance.
    copy.setId(2147483646);
    EXPECT_EQ(msg.toJsonWithId(2147483646), copy.toJson());
    EXPECT_EQ(msg.toJson(), bytes(GetParam().json)) << "the record itself is unchanged";
}

// Uses the label as the test name in place of a running index.
INSTANTIATE_TEST_SUITE_P(Messages, Encode, testing::ValuesIn(kEncodeCases),
    [](const testing::TestParamInfo<EncodeCase>& testInfo) { return testInfo.param.label; });

// Sending stamps the id into the line of every user message, a SIG's too; the types that carry
// no id keep their form whatever id they are written with.
TEST(Encode, IdWrittenForSendingReachesOnlyTheTypesThatCarryOne)
{
    HvMsg sig;
    sig.makeSignal(2, "status");
    EXPECT_EQ(sig.toJsonWithId(6), bytes(R"({"id":6,"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":2})"));
    // Id 0 means no id for a SIG, so the key is left out here too.
    EXPECT_EQ(sig.toJsonWithId(0), sig.toJson());
    EXPECT_EQ(sig.toJson(), bytes(R"({"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":2})"));

    HvMsg link;
    link.makeLink(2);
    HvMsg brk;
    brk.makeBreak(1, "x");
    for (const HvMsg& msg : { decoded(R"({"qiv":"2.0","type":"INF","ver":1,"name":"i"})"),
             decoded(R"({"qiv":"2.0","type":"SSI","ver":1,"name":"s"})"), link, brk }) {
        EXPECT_EQ(msg.toJsonWithId(6), msg.toJson()) << HvMsg::typeName(msg.type());
        // The comparison above would also pass if both texts held an id, so the key is looked for
        // as well.
        EXPECT_FALSE(msg.toJsonWithId(6).contains("\"id\"")) << HvMsg::typeName(msg.type());
    }
}

TEST(TypeName, WireNamesAndCodesWithoutOne)
{
    const std::pair<int32_t, const char*> named[] = {
        { REQ, "REQ" },
        { RES, "RES" },
        { SIG, "SIG" },
        { INF, "INF" },
        { LNK, "LNK" },
        { BRK, "BRK" },
        { ALI, "ALI" },
        { ACK, "ACK" },
        { SRQ, "SRQ" },
        { SRS, "SRS" },
        { SSI, "SSI" },
    };
    for (const auto& [code, name] : named) {
        // Stops at the first code without a name and reports that code.
        ASSERT_NE(HvMsg::typeName(code), nullptr) << code;
        EXPECT_STREQ(HvMsg::typeName(code), name);
    }
    // The cast gives the list a single element type, which the range-based for needs to deduce it.
    // For these codes typeName returns null, so a caller with an unchecked code must test the
    // result.
    for (const int32_t code : { int32_t(None), 7, 127, 133, -1, INT32_MIN, INT32_MAX }) {
        EXPECT_EQ(HvMsg::typeName(code), nullptr) << code;
    }
}

} // namespace
