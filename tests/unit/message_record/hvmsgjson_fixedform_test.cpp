#include <gtest/gtest.h>
#include <vector>

#include "hvmsgtestutil.h"

using namespace std::string_literals;

namespace {

// The lines a client sends most besides requests, exactly as our clients write them.
const std::string kAckSorted =
    R"({"err_code":0,"err_text":"","id":0,"name":"ping","params":{},"qiv":"2.0","req_id":7,"type":"ACK","ver":3})";
const std::string kAckBuilt =
    R"({"qiv":"2.0","type":"ACK","id":0,"ver":3,"name":"ping","req_id":7,"err_code":0,"err_text":"","params":{}})";
const std::string kAckShort = R"({"qiv":"2.0","type":"ACK","id":0,"ver":3,"name":"p","req_id":2})";
const std::string kAlive = R"({"qiv":"2.0","type":"ALI"})";

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct FixedFormCase
{
    std::string label;
    std::string text;
    bool fast; // whether the fast reader takes the text, rather than leaving it to the full one
};

void PrintTo(const FixedFormCase& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<FixedFormCase> fixedFormCases()
{
    return {
        { "ack_sorted", kAckSorted, true },
        { "ack_built", kAckBuilt, true },
        { "ack_short", kAckShort, true },
        { "alive", kAlive, true },
        { "int32_extremes",
            with(with(with(with(kAckSorted, R"("id":0)", R"("id":2147483647)"), R"("err_code":0)",
                          R"("err_code":-2147483648)"),
                     R"("req_id":7)", R"("req_id":-1)"),
                R"("ver":3)", R"("ver":0)"),
            true },
        { "texts_of_any_byte_but_escapes",
            with(with(kAckBuilt, R"("ping")", "\"p/\x7f\xc3\xafng\""), R"("")", R"("busy")"), true },
        { "empty_name", with(kAckShort, R"("p")", R"("")"), true },
        { "leading_space", " " + kAckSorted, false },
        { "space_after_colon", with(kAckSorted, R"("id":0)", R"("id": 0)"), false },
        { "space_before_the_end", with(kAlive, "}", " }"), false },
        { "line_feed_after", kAckBuilt + "\n", false },
        { "trailing_byte", kAckShort + "x", false },
        { "second_object_after", kAlive + "{}", false },
        { "reordered_keys", with(kAckShort, R"("id":0,"ver":3)", R"("ver":3,"id":0)"), false },
        { "leading_zero", with(kAckSorted, R"("req_id":7)", R"("req_id":07)"), false },
        { "minus_zero", with(kAckShort, R"("req_id":2)", R"("req_id":-0)"), false },
        { "plus_sign", with(kAckShort, R"("req_id":2)", R"("req_id":+2)"), false },
        { "lone_minus", with(kAckShort, R"("req_id":2)", R"("req_id":-)"), false },
        { "fraction", with(kAckSorted, R"("id":0)", R"("id":7.9)"), false },
        { "integral_fraction", with(kAckSorted, R"("ver":3)", R"("ver":3.0)"), false },
        { "exponent", with(kAckBuilt, R"("ver":3)", R"("ver":3e0)"), false },
        { "one_past_int32_max", with(kAckSorted, R"("id":0)", R"("id":2147483648)"), false },
        { "one_past_int32_min", with(kAckBuilt, R"("err_code":0)", R"("err_code":-2147483649)"), false },
        { "eleven_digits", with(kAckShort, R"("req_id":2)", R"("req_id":12345678901)"), false },
        { "escape_in_name", with(kAckSorted, R"("ping")", R"("p\u0069ng")"), false },
        { "escaped_solidus_in_text", with(kAckBuilt, R"("err_text":"")", R"("err_text":"a\/b")"), false },
        { "escaped_quote_in_name", with(kAckShort, R"("p")", R"("p\"")"), false },
        { "raw_tab_in_name", with(kAckShort, R"("p")", "\"p\tq\""), false },
        { "raw_nul_in_text", with(kAckSorted, R"("err_text":"")", "\"err_text\":\"a\0b\""s), false },
        { "duplicate_key", with(kAckShort, R"("id":0,)", R"("id":0,"id":1,)"), false },
        { "duplicate_key_at_the_end", with(kAckShort, "}", R"(,"req_id":9})"), false },
        { "params_not_empty", with(kAckSorted, R"("params":{})", R"("params":{"n":"(I32)1"})"), false },
        { "params_not_an_object", with(kAckBuilt, R"("params":{})", R"("params":[])"), false },
        { "other_type", with(kAckShort, R"("ACK")", R"("RES")"), false },
        { "type_in_lower_case", with(kAlive, "ALI", "ali"), false },
        { "other_format", with(kAckSorted, R"("2.0")", R"("2.1")"), false },
        { "ack_without_req_id", R"({"qiv":"2.0","type":"ACK","id":0,"ver":3,"name":"p"})", false },
        { "name_not_a_string", with(kAckShort, R"("p")", "7"), false },
        { "empty_text", "", false },
    };
}

class FixedForm : public testing::TestWithParam<FixedFormCase>
{
};

// Wherever the fast reader answers, its record is the full reader's; everywhere else it leaves the
// record alone and fromJson gives exactly the full reader's record and reason.
TEST_P(FixedForm, AgreesWithTheFullReader)
{
    const FixedFormCase& c = GetParam();
    const QByteArray text = bytes(c.text);
    HvMsg full;
    HvDecodeFault fullFault;
    full.fromAnyJson(text, &fullFault);

    HvMsg stale;
    stale.makeSignal(9, "stale");
    HvMsg fast = stale;
    EXPECT_EQ(fast.fromCanonicalJson(text), c.fast);
    if (c.fast) {
        EXPECT_EQ(fullFault.kind, HvDecodeFault::Kind::None) << fullFault.text().constData();
        EXPECT_EQ(fieldsOf(fast), fieldsOf(full));
    } else {
        EXPECT_EQ(fieldsOf(fast), fieldsOf(stale));
    }

    HvMsg msg = stale;
    HvDecodeFault fault;
    fault.kind = HvDecodeFault::Kind::NotObject;
    msg.fromJson(text, &fault);
    EXPECT_EQ(fieldsOf(msg), fieldsOf(full));
    EXPECT_EQ(fault.text(), fullFault.text());
}

INSTANTIATE_TEST_SUITE_P(Texts, FixedForm, testing::ValuesIn(fixedFormCases()),
    [](const testing::TestParamInfo<FixedFormCase>& testInfo) { return testInfo.param.label; });

// A line cut anywhere is no fixed form, so its verdict and reason are the full reader's.
TEST(FixedFormPrefix, EveryCutLineIsLeftToTheFullReader)
{
    for (const std::string& line : { kAckSorted, kAckBuilt, kAckShort, kAlive }) {
        for (std::size_t size = 0; size < line.size(); ++size) {
            const QByteArray text = bytes(line.substr(0, size));
            HvMsg fast;
            EXPECT_FALSE(fast.fromCanonicalJson(text)) << text.constData();
            HvMsg msg;
            msg.fromJson(text);
            EXPECT_TRUE(msg.isEmpty()) << text.constData();
        }
    }
}

// The encoder's own texts of the ACK of a request and of a keep-alive take the fast path, so our
// C++ client's lines do; a name that the encoder escapes does not.
TEST(FixedFormEncoder, OurEncodersAckAndAliveTakeTheFastPath)
{
    HvMsg req;
    req.fromJson(R"({"qiv":"2.0","type":"REQ","id":-41,"ver":7,"name":"list files"})");
    HvMsg ack;
    ack.makeAck(req, 12, "not here");
    HvMsg alive;
    alive.makeAlive();
    for (const HvMsg& msg : { ack, alive }) {
        HvMsg fast;
        EXPECT_TRUE(fast.fromCanonicalJson(msg.toJson())) << msg.toJson().constData();
        EXPECT_EQ(fieldsOf(fast), fieldsOf(msg));
    }
    ack.makeAck(req, 0, "a/b");
    HvMsg fast;
    EXPECT_FALSE(fast.fromCanonicalJson(ack.toJson())) << ack.toJson().constData();
}

// A queue of records holds the bytes of a repeated name once, whichever reader read each line.
TEST(FixedFormName, SharesTheNameWithTheFullReadersRecords)
{
    HvMsg request;
    request.fromJson(R"({"qiv":"2.0","type":"REQ","id":1,"ver":3,"name":"ping","params":{}})");
    HvMsg ack;
    ack.fromJson(bytes(kAckSorted));
    HvMsg next;
    next.fromJson(R"({"qiv":"2.0","type":"REQ","id":3,"ver":3,"name":"ping","params":{}})");
    EXPECT_EQ(ack.name().constData(), request.name().constData());
    EXPECT_EQ(next.name().constData(), ack.name().constData());
}

} // namespace
