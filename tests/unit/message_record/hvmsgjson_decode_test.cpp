#include <climits>
#include <gtest/gtest.h>
#include <vector>

#include "hvmsgtestutil.h"

using namespace std::string_literals;

namespace {

// A text and the record it must decode to; a row that leaves type None expects the empty record.
struct DecodeCase
{
    // Owned strings, since some labels and texts are put together at run time and some texts
    // contain NUL bytes.
    std::string label;
    std::string text;
    int32_t type = None;
    int32_t id = 0;
    int32_t version = 0;
    QByteArray name;
    int32_t reqId = 0;
    int32_t errCode = 0;
    QByteArray errText;
    // JSON text that is parsed before the comparison, so it is the content that counts and not the
    // spelling.
    std::string params = "{}";
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.label;
}

DecodeCase rejected(const std::string& label, const std::string& text)
{
    // type stays None, which marks the row as one that must decode to the empty record.
    DecodeCase c;
    c.label = label;
    c.text = text;
    return c;
}

DecodeCase request(const std::string& label, const std::string& text, int32_t id, const QByteArray& name = "ping",
    const std::string& params = "{}")
{
    DecodeCase c;
    c.label = label;
    c.text = text;
    c.type = REQ;
    c.id = id;
    // Fixed for all rows made here, so their texts must carry "ver":3.
    c.version = 3;
    c.name = name;
    c.params = params;
    return c;
}

DecodeCase ofType(const std::string& label, const std::string& text, int32_t type)
{
    // Only the type is expected; the caller fills in whatever else the text should yield, and a
    // field left out must decode to its default.
    DecodeCase c;
    c.label = label;
    c.text = text;
    c.type = type;
    return c;
}

// Containers nested the given number of levels: arrays, or objects with the single key "a".
std::string nested(int levels, bool objects)
{
    // Two levels give [[]] for arrays and {"a":{"a":0}} for objects, where the innermost key needs
    // a value to be valid JSON.
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += objects ? R"({"a":)" : "[";
    }
    return text + (objects ? "0" : "") + std::string(levels, objects ? '}' : ']');
}

// A SIG whose parameter "p" holds the value; the message object and "params" add two levels.
std::string signalWithParam(const std::string& value)
{
    return R"({"qiv":"2.0","type":"SIG","ver":1,"name":"x","params":{"p":)" + value + "}}";
}

DecodeCase deepSignal(const std::string& label, bool objects)
{
    // With the two outer levels this makes 100, the deepest nesting accepted; the rejected rows
    // use 99 levels here and so reach 101.
    const std::string value = nested(98, objects);
    DecodeCase c = ofType(label, signalWithParam(value), SIG);
    c.version = 1;
    c.name = "x";
    c.params = R"({"p":)" + value + "}";
    return c;
}

std::vector<DecodeCase> decodeCases()
{
    // A valid request that several rows extend with text before or after it.
    const std::string ping = R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping"})";
    std::vector<DecodeCase> cases = {
        request("request", ping, 7),
        request("leading_white_space", " \t\r\n" + ping, 7),
        request("trailing_text_ignored", ping + "xyz", 7),
        request("trailing_second_value_ignored", ping + R"({"type":)", 7),
        request("trailing_nul_ignored", ping + "\0garbage"s, 7),
        request("id_truncated", R"({"type":"REQ","qiv":"2.0","id":7.9,"ver":3,"name":"ping"})", 7),
        request(
            "negative_id_truncated_toward_zero", R"({"type":"REQ","qiv":"2.0","id":-7.9,"ver":3,"name":"ping"})", -7),
        request("id_exponent", R"({"type":"REQ","qiv":"2.0","id":7e0,"ver":3.0,"name":"ping"})", 7),
        request("id_tiny", R"({"type":"REQ","qiv":"2.0","id":1e-300,"ver":3,"name":"ping"})", 0),
        request("id_above_int32_saturates", R"({"type":"REQ","qiv":"2.0","id":1e10,"ver":3,"name":"ping"})", INT32_MAX),
        request(
            "id_below_int32_saturates", R"({"type":"REQ","qiv":"2.0","id":-1e10,"ver":3,"name":"ping"})", INT32_MIN),
        request("id_int32_limits", R"({"type":"REQ","qiv":"2.0","id":-2147483648,"ver":3,"name":"ping"})", INT32_MIN),
        request("duplicate_key_last_wins",
            R"({"type":"RES","qiv":"2.0","id":1,"ver":3,"name":"ping","id":2,"type":"REQ"})", 2),
        request(
            "unknown_keys_ignored", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","x":[{}],"qivv":1})", 7),
        request("uncarried_keys_ignored_whatever_their_type",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","req_id":"x","err_code":[],"err_text":1})", 7),
        request("name_ends_at_nul", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"pi\u0000ng"})", 7, "pi"),
        request("name_escapes", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"a\/b\"c\\\t\u00e9\ud83d\ude00"})",
            7, "a/b\"c\\\t\xc3\xa9\xf0\x9f\x98\x80"),
        request("name_raw_high_bytes",
            "{\"type\":\"REQ\",\"qiv\":\"2.0\",\"id\":7,\"ver\":3,\"name\":\"\xc3\xa9\xff\"}", 7, "\xc3\xa9\xff"),
        request("name_empty", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":""})", 7, ""),
        request("params_copied_whole",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{"a":"(I32)1","n":5,"o":{"x":[null,true]}}})",
            7, "ping", R"({"a":"(I32)1","n":5,"o":{"x":[null,true]}})"),
        request("params_duplicate_key_last_wins",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{"a":"(I32)1","a":["(I32)2"]}})", 7,
            "ping", R"({"a":["(I32)2"]})"),
        rejected("id_string", R"({"type":"REQ","qiv":"2.0","id":"7","ver":3,"name":"ping"})"),
        rejected("id_missing", R"({"type":"REQ","qiv":"2.0","ver":3,"name":"ping"})"),
        rejected("id_null", R"({"type":"REQ","qiv":"2.0","id":null,"ver":3,"name":"ping"})"),
        rejected("id_infinite", R"({"type":"REQ","qiv":"2.0","id":1e400,"ver":3,"name":"ping"})"),
        rejected("id_plus_sign", R"({"type":"REQ","qiv":"2.0","id":+7,"ver":3,"name":"ping"})"),
        rejected("ver_missing", R"({"type":"REQ","qiv":"2.0","id":7,"name":"ping"})"),
        rejected("ver_boolean", R"({"type":"REQ","qiv":"2.0","id":7,"ver":true,"name":"ping"})"),
        rejected("name_missing", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3})"),
        rejected("name_number", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":1})"),
        rejected("type_lower_case", R"({"type":"req","qiv":"2.0","id":7,"ver":3,"name":"ping"})"),
        rejected("type_unknown", R"({"type":"REQX","qiv":"2.0","id":7,"ver":3,"name":"ping"})"),
        rejected("type_with_nul", R"({"type":"REQ\u0000","qiv":"2.0","id":7,"ver":3,"name":"ping"})"),
        rejected("type_number", R"({"type":1,"qiv":"2.0","id":7,"ver":3,"name":"ping"})"),
        rejected("type_missing", R"({"qiv":"2.0","id":7,"ver":3,"name":"ping"})"),
        rejected("qiv_other", R"({"type":"REQ","qiv":"2.1","id":7,"ver":3,"name":"ping"})"),
        rejected("qiv_number", R"({"type":"REQ","qiv":2.0,"id":7,"ver":3,"name":"ping"})"),
        rejected("qiv_missing", R"({"type":"REQ","id":7,"ver":3,"name":"ping"})"),
        rejected("params_array", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":[]})"),
        rejected("params_string", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":"{}"})"),
        rejected("params_null", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":null})"),
        rejected("params_number_infinite",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{"n":-1e400}})"),
        rejected(
            "unknown_key_number_infinite", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","x":[1e999]})"),
        rejected("key_with_nul_is_another_key", R"({"type":"REQ","qiv\u0000":"2.0","id":7,"ver":3,"name":"ping"})"),
        request("duplicate_params_last_wins",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{"a":"(I32)1"},"params":{}})", 7, "ping",
            "{}"),
        rejected("duplicate_params_last_not_object",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{},"params":7})"),
        rejected("params_array_item_infinite",
            R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping","params":{"a":["(I32)1",1e999]}})"),
        rejected("top_level_array", "[" + ping + "]"),
        rejected("top_level_string", R"("REQ")"),
        rejected("top_level_number", "7"),
        rejected("top_level_null", "null"),
        rejected("empty_text", ""),
        rejected("white_space_only", " \n"),
        rejected("not_json", "hello"),
        rejected("leading_nul", "\0"s + ping),
        rejected("truncated", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping")"),
        rejected("trailing_comma", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"ping",})"),
        rejected("single_quotes", R"({'type':'ALI','qiv':'2.0'})"),
        rejected("raw_line_feed_in_string", "{\"type\":\"REQ\",\"qiv\":\"2.0\",\"id\":7,\"ver\":3,\"name\":\"a\nb\"}"),
        rejected("raw_nul_in_string", "{\"type\":\"REQ\",\"qiv\":\"2.0\",\"id\":7,\"ver\":3,\"name\":\"a\0b\"}"s),
        rejected("bad_escape", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"\x41"})"),
        rejected("lone_low_surrogate", R"({"type":"REQ","qiv":"2.0","id":7,"ver":3,"name":"\udc00"})"),
        rejected("bare_minus", R"({"type":"REQ","qiv":"2.0","id":-,"ver":3,"name":"ping"})"),
        ofType("alive", R"({"type":"ALI","qiv":"2.0"})", ALI),
        ofType("alive_ignores_everything_else", R"({"type":"ALI","qiv":"2.0","id":"x","params":[],"ver":null})", ALI),
        ofType("link_without_name", R"({"type":"LNK","qiv":"2.0","ver":0,"name":7,"id":"x"})", LNK),
        rejected("link_without_ver", R"({"type":"LNK","qiv":"2.0"})"),
        rejected("break_err_code_string", R"({"type":"BRK","qiv":"2.0","ver":0,"err_code":"1"})"),
        rejected("break_err_text_number", R"({"type":"BRK","qiv":"2.0","ver":0,"err_text":1})"),
        rejected("response_without_req_id", R"({"type":"RES","qiv":"2.0","id":4,"ver":3,"name":"ping"})"),
        rejected("response_err_code_null",
            R"({"type":"RES","qiv":"2.0","id":4,"ver":3,"name":"ping","req_id":7,"err_code":null})"),
        rejected("signal_without_name", R"({"type":"SIG","qiv":"2.0","ver":3})"),
        rejected("signal_id_string", R"({"type":"SIG","qiv":"2.0","id":"2","ver":3,"name":"s"})"),
        rejected("signal_id_null", R"({"type":"SIG","qiv":"2.0","id":null,"ver":3,"name":"s"})"),
        rejected("signal_id_infinite", R"({"type":"SIG","qiv":"2.0","id":1e400,"ver":3,"name":"s"})"),
        rejected("service_request_without_id", R"({"type":"SRQ","qiv":"2.0","ver":3,"name":"x"})"),
        rejected("arrays_deeper_than_bound", signalWithParam(nested(99, false))),
        rejected("objects_deeper_than_bound", signalWithParam(nested(99, true))),
    };
    // err_code, err_text and params may be absent and then keep their defaults, whereas a response
    // without req_id is refused by a row above.
    DecodeCase res = ofType(
        "response_optional_keys_absent", R"({"type":"RES","qiv":"2.0","id":4,"ver":3,"name":"ping","req_id":7})", RES);
    res.id = 4;
    res.version = 3;
    res.name = "ping";
    res.reqId = 7;
    cases.push_back(res);

    DecodeCase ack = ofType("ack_every_key",
        R"({"type":"ACK","qiv":"2.0","id":9,"ver":2,"name":"n","req_id":8,"err_code":-2.5,)"
        R"("err_text":"bad\u0000tail","params":{"p":"(STR)v"}})",
        ACK);
    ack.id = 9;
    ack.version = 2;
    ack.name = "n";
    ack.reqId = 8;
    // -2.5 is truncated toward zero, not rounded down to -3.
    ack.errCode = -2;
    // The decoded text stops at the escaped NUL, so "tail" is lost.
    ack.errText = "bad";
    ack.params = R"({"p":"(STR)v"})";
    cases.push_back(ack);

    // Both reply types carry the same keys, so one text with the type name swapped in covers them.
    for (const int32_t type : { RES, SRS }) {
        DecodeCase c = ofType(std::string("reply_") + HvMsg::typeName(type),
            std::string(R"({"qiv":"2.0","type":")") + HvMsg::typeName(type)
                + R"(","id":1,"ver":2,"name":"n","req_id":3,"err_code":4,"err_text":"t"})",
            type);
        c.id = 1;
        c.version = 2;
        c.name = "n";
        c.reqId = 3;
        c.errCode = 4;
        c.errText = "t";
        cases.push_back(c);
    }

    // The text also holds req_id, err_code and err_text, which these types do not carry; the
    // expected row leaves them at their defaults.
    for (const int32_t type : { SIG, INF, SSI }) {
        DecodeCase c = ofType(std::string("named_") + HvMsg::typeName(type),
            std::string(R"({"qiv":"2.0","type":")") + HvMsg::typeName(type)
                + R"(","id":1,"ver":2,"name":"n","req_id":3,"err_code":4,"err_text":"t","params":{"n":5}})",
            type);
        // Of these three types only SIG keeps the id 1 from the text; the others must report 0.
        c.id = type == SIG ? 1 : 0;
        c.version = 2;
        c.name = "n";
        c.params = R"({"n":5})";
        cases.push_back(c);
    }

    // A SIG's id is read when present, as the other ids are; without one it is 0.
    const struct
    {
        const char* label;
        // Raw JSON number for the id; null leaves the key out altogether.
        const char* id;
        int32_t expected;
    } signalIds[] = {
        { "signal_without_id", nullptr, 0 },
        { "signal_id", "6", 6 },
        { "signal_id_truncated", "6.9", 6 },
        { "signal_id_negative_truncated_toward_zero", "-6.9", -6 },
        { "signal_id_above_int32_saturates", "1e10", INT32_MAX },
    };
    for (const auto& s : signalIds) {
        // The comma belongs to the optional piece, so the text remains valid JSON when the id is
        // absent.
        const std::string id = s.id ? std::string(R"("id":)") + s.id + "," : "";
        DecodeCase c = ofType(s.label, R"({"qiv":"2.0","type":"SIG",)" + id + R"("ver":3,"name":"status"})", SIG);
        c.id = s.expected;
        c.version = 3;
        c.name = "status";
        cases.push_back(c);
    }
    // The same string id makes a SIG fail, but here the key is not carried and its type is never
    // checked.
    for (const int32_t type : { INF, SSI }) {
        DecodeCase c = ofType(std::string("uncarried_id_of_any_json_type_ignored_") + HvMsg::typeName(type),
            std::string(R"({"qiv":"2.0","type":")") + HvMsg::typeName(type) + R"(","id":"x","ver":1,"name":"n"})",
            type);
        c.version = 1;
        c.name = "n";
        cases.push_back(c);
    }

    // Version 0 is a valid value and differs from a missing "ver" key, which is refused. req_id
    // and err_text are present but not carried by SRQ, so they are not expected.
    DecodeCase srq = ofType("service_request",
        R"({"qiv":"2.0","type":"SRQ","id":1,"ver":0,"name":"hello","req_id":3,"err_text":"t"})", SRQ);
    srq.id = 1;
    srq.name = "hello";
    cases.push_back(srq);

    // A break keeps its version and error fields, while the name in the text is dropped.
    DecodeCase brk =
        ofType("break", R"({"type":"BRK","qiv":"2.0","ver":1,"err_code":-3,"err_text":"gone","name":"x"})", BRK);
    brk.version = 1;
    brk.errCode = -3;
    brk.errText = "gone";
    cases.push_back(brk);

    // These two sit exactly on the depth bound and pair with the rejected rows that are one level
    // deeper, so a bound shifted by one in either direction fails a row.
    cases.push_back(deepSignal("arrays_as_deep_as_bound", false));
    cases.push_back(deepSignal("objects_as_deep_as_bound", true));
    return cases;
}

class Decode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(Decode, GivesExactlyTheRecord)
{
    const DecodeCase& c = GetParam();
    const MsgFields expected = c.type == None
        ? MsgFields()
        : MsgFields { c.type, c.id, c.version, c.name, c.reqId, c.errCode, c.errText, paramsFrom(c.params) };
    HvMsg msg;
    msg.makeBreak(9, "stale");
    msg.setParamI32("stale", 1);
    msg.fromJson(bytes(c.text));
    EXPECT_EQ(fieldsOf(msg), expected);
    // Telling why changes no verdict.
    HvMsg told;
    HvDecodeFault fault;
    told.fromJson(bytes(c.text), &fault);
    EXPECT_EQ(fieldsOf(told), expected);
    EXPECT_EQ(fault.kind == HvDecodeFault::Kind::None, c.type != None) << fault.text().constData();
}

// The label becomes part of the test name, so it must be unique and consist of letters, digits and
// underscores; rows generated in loops append the type name for that reason.
INSTANTIATE_TEST_SUITE_P(Texts, Decode, testing::ValuesIn(decodeCases()),
    [](const testing::TestParamInfo<DecodeCase>& testInfo) { return testInfo.param.label; });

// The first thing wrong, in the order in which the decoder looks.
TEST(DecodeFault, SaysWhatIsWrongFirst)
{
    const struct
    {
        std::string text;
        const char* reason;
    } cases[] = {
        { "{not json}", "not JSON (unexpected character at offset 1)" },
        { R"({"qiv":"2.0","type":"REQ")", "not JSON (unexpected end of text at offset 25)" },
        { " ", "not JSON (unexpected end of text at offset 1)" },
        { "{\"name\":\"a\nb\"}", "not JSON (unexpected character at offset 10)" },
        { R"({"qiv":"2.0","id":1e400,"x":})", "not JSON (number out of range)" },
        { signalWithParam(nested(99, false)), "not JSON (nested too deeply at offset 157)" },
        { "[{}]", "the JSON text is not an object" },
        { "7", "the JSON text is not an object" },
        { R"({"type":"REQ"})", R"(the message format ("qiv") is not "2.0")" },
        { R"({"qiv":"2.0","type":"req"})", "unknown message type" },
        { R"({"qiv":"2.0"})", "unknown message type" },
        { R"({"qiv":"2.0","type":"REQ","ver":"3"})", R"(no "id")" },
        { R"({"qiv":"2.0","type":"REQ","id":7,"ver":3})", R"(no "name")" },
        { R"({"qiv":"2.0","type":"REQ","id":"7","ver":3,"name":"p"})", R"("id" is not a number)" },
        { R"({"qiv":"2.0","type":"BRK","ver":0,"err_text":1})", R"("err_text" is not a string)" },
        { R"({"qiv":"2.0","type":"SIG","ver":3,"name":"x","params":[]})", R"("params" is not an object)" },
        { R"({"qiv":"2.0","type":"ALI"})", "" },
    };
    for (const auto& c : cases) {
        HvMsg msg;
        HvDecodeFault fault;
        msg.fromJson(bytes(c.text), &fault);
        EXPECT_EQ(fault.text(), QByteArray(c.reason)) << c.text;
    }
}

} // namespace
