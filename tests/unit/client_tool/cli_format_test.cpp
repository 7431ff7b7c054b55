/*
 * Checks the readable text that formatMsg() makes of a message and formatWire() of a line on the
 * wire. Messages are mostly decoded from JSON first, so values that have no kind can be shown as
 * well. The expected texts fix which header fields each type prints, how values and arrays show
 * their kind, and when text is quoted or escaped.
 */
#include <gtest/gtest.h>

#include "cliformat.h"

namespace {

// A failed decode leaves msg empty; that is recorded with the JSON text, and the test goes on.
HvMsg decoded(const char* json)
{
    HvMsg msg;
    msg.fromJson(json);
    EXPECT_FALSE(msg.isEmpty()) << json;
    return msg;
}

TEST(CliFormat, ResponseWithEveryKind)
{
    // The key "i" is given twice and counts once, which makes 11 parameters. The j delimiter is
    // needed because the JSON itself contains a parenthesis followed by a quote.
    const HvMsg res = decoded(
        R"({"type":"RES","qiv":"2.0","id":4,"req_id":3,"ver":2,"name":"ping","err_code":7,"err_text":"no \"x\"",)"
        R"("params":{"b":"(BIN)AAEC\/w==","e":[],"i":"(I32)-5","l":"(I64)-9000000000","m":["(I32)1","(STR)x",5],)"
        R"j("n":5,"q":[5,true],"s":"(STR)a\nb","t":["(STR)a","(STR)"],"u":"(XYZ)1","z":["(BIN)","(BIN)EA=="],)j"
        R"j("i":"(I32)-5"}})j");
    // An array of one kind names it once; m mixes kinds, so each item shows its own, with "?" for
    // none.
    EXPECT_EQ(formatMsg(res), QByteArray(R"(type: RES
id: 4
req_id: 3
ver: 2
name: "ping"
err_code: 7
err_text: "no \"x\""
params: 11
  b: bin 000102ff
  e: [] 0
  i: i32 -5
  l: i64 -9000000000
  m: mixed[] 3
    [0] i32 1
    [1] str "x"
    [2] ? 5
  n: ? 5
  q: ?[] 2
    [0] 5
    [1] true
  s: str "a\nb"
  t: str[] 2
    [0] "a"
    [1] ""
  u: ? "(XYZ)1"
  z: bin[] 2
    [0] (empty)
    [1] 10
)"));
}

TEST(CliFormat, SignalShowsItsIdWhenItCarriesOne)
{
    EXPECT_EQ(formatMsg(decoded(R"({"type":"SIG","qiv":"2.0","id":6,"ver":3,"name":"status"})")),
        QByteArray("type: SIG\nid: 6\nver: 3\nname: \"status\"\nparams: 0\n"));
    // Without an id the line is left out, not printed as 0.
    EXPECT_EQ(formatMsg(decoded(R"({"type":"SIG","qiv":"2.0","ver":3,"name":"status"})")),
        QByteArray("type: SIG\nver: 3\nname: \"status\"\nparams: 0\n"));
}

TEST(CliFormat, HeaderFieldsFollowTheType)
{
    EXPECT_EQ(formatMsg(decoded(R"({"type":"ALI","qiv":"2.0"})")), QByteArray("type: ALI\n"));
    EXPECT_EQ(formatMsg(decoded(R"({"type":"BRK","qiv":"2.0","ver":0,"err_code":-3,"err_text":"gone"})")),
        QByteArray("type: BRK\nver: 0\nerr_code: -3\nerr_text: \"gone\"\nparams: 0\n"));
    EXPECT_EQ(formatMsg(decoded(R"({"type":"REQ","qiv":"2.0","id":1,"ver":3,"name":"p"})")),
        QByteArray("type: REQ\nid: 1\nver: 3\nname: \"p\"\nparams: 0\n"));
}

// A name that could pass for a part of the line is quoted; one that could not stands as it is.
TEST(CliFormat, NamesQuotedUnlessPlain)
{
    HvMsg sig;
    sig.makeSignal(3, "s");
    for (const QByteArray& name :
        { QByteArray("a b"), QByteArray("k:v"), QByteArray(), QByteArray("caf\xc3\xa9"), QByteArray("q\"\\") }) {
        sig.setParamI32(name, 1);
    }
    // Sorted by name, the empty one first. Only the name with the accented letter stays bare.
    EXPECT_EQ(formatMsg(sig),
        QByteArray("type: SIG\nver: 3\nname: \"s\"\nparams: 5\n  \"\": i32 1\n  \"a b\": i32 1\n"
                   "  caf\xc3\xa9: i32 1\n  \"k:v\": i32 1\n  \"q\\\"\\\\\": i32 1\n"));
}

TEST(CliFormat, WireLines)
{
    EXPECT_EQ(formatWire('<', "YXt9", "{}"), QByteArray("< YXt9\n< {}\n"));
    // A raw line carries nothing else to show, and a bad one nothing that was understood.
    EXPECT_EQ(formatWire('>', "qiv_YQ", "qiv_YQ"), QByteArray("> qiv_YQ\n"));
    EXPECT_EQ(formatWire('<', "e30", ""), QByteArray("< e30\n"));
    // Control bytes are escaped in both lines, so data from the wire can neither break the layout
    // nor drive the terminal.
    EXPECT_EQ(formatWire('<', "\x1b[2Jab", "{}\n\x07"), QByteArray("< \\x1b[2Jab\n< {}\\n\\x07\n"));
}

} // namespace
