// Parameters across the C interface: every kind read back from a client's request with
// every reader, and responses and signals built with every setter, checked as the exact
// JSON text the client receives.
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <picojson.h>
#include <utility>
#include <vector>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"
#include "hvwire.h"
#include "msgwire.h"
#include "wirefixture.h"

namespace {

using msgwire::kTimeoutMs;

// Each test runs a server host in the test process with one connected client and moves parameters
// through the C functions in one direction or the other. Incoming, receive() sends a request,
// reads its ACK and takes it from the queue, and the hvs_msgin_ readers then look at it. Outgoing,
// a create call starts a message, setters fill it, and sendAndReceive() sends it and gives back
// the text the client got. The C functions take no message argument: they work on one current
// incoming and one current outgoing message, so the order of calls decides what they see. The
// larger checks are tables whose rows pair a lambda with its expected result.
constexpr int32_t kVersion = 1;

// Gives each byte value once, starting with NUL and going on past 127, so a reader that stops at a
// NUL or goes through a text conversion gives a different result.
QByteArray allBytes()
{
    QByteArray bytes;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

// Every kind, scalar and array, and an array that mixes kinds.
HvMsg everyKindRequest()
{
    HvMsg req = HvClientMsg::makeRequest(kVersion, "all");
    // INT32_MIN is written as a subtraction because 2147483648 does not fit an int as a literal.
    req.setParamI32("i", -2147483647 - 1);
    // Outside the 32-bit range, so a value cut to 32 bits on the way would not compare equal.
    req.setParamI64("l", -9000000000LL);
    // The explicit size 11 reaches past the NUL at offset 7; without a size the array would end
    // there. The literal is split before the e because a hex escape takes every hex digit that
    // follows it.
    req.setParamStr("s",
        QByteArray("gr\xC3\xBC\xC3\x9F"
                   "e\0tail",
            11));
    req.setParamBin("b", allBytes());
    // The empty string is a parameter name like any other; the tests reach it again by passing a
    // null name.
    req.setParamI32("", 9);
    req.setEmptyArray("none");
    // No call creates the array first: adding an item to a name that is not there yet starts one.
    for (int32_t v : { 1, -1, INT32_MAX })
        req.addArrayItemI32("ai", v);
    for (int64_t v : { -9000000000LL, 9000000000LL })
        req.addArrayItemI64("al", v);
    for (const char* v : { "",
             "\xC3\xBC"
             "ber",
             "x" })
        req.addArrayItemStr("as", v);
    // The size is needed since the first byte is NUL. The empty item that follows checks that an
    // empty binary value is a success and not a missing item.
    req.addArrayItemBin("ab", QByteArray("\x00\xFF", 2));
    req.addArrayItemBin("ab", QByteArray());
    // Items of three scalar kinds and a binary one under one name: the array as a whole has no
    // single kind and lists as HVS_KIND_OTHER, yet each item still reads back with the reader of
    // its own kind.
    req.addArrayItemI32("mix", 1);
    req.addArrayItemStr("mix", "x");
    req.addArrayItemI64("mix", 5);
    req.addArrayItemBin("mix", "y");
    return req;
}

class ParamsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<WireHost>();
        ASSERT_TRUE(host->running());
        client = host->connectClient({ kVersion });
        ASSERT_NE(nullptr, client);
    }

    // Sends `req` from the client and makes it the host's current incoming message.
    void receive(const HvMsg& req)
    {
        int32_t id = 0;
        ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(req, &id));
        // The ACK has to be read here. Left unread, it would be the first message that
        // sendAndReceive() finds in place of the host's answer.
        ASSERT_TRUE(msgwire::readAck(*client, id));
        WireNotice notice;
        ASSERT_TRUE(host->nextMessage(&notice, kTimeoutMs));
        ASSERT_EQ(HVS_MSG_REQ, notice.type);
    }

    // Sends the outgoing message; the JSON text as the client receives it.
    QByteArray sendAndReceive()
    {
        int32_t id = 0;
        // EXPECT is used in this helper because the ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        EXPECT_EQ(0, hvs_msgout_send(&id));
        // Client requests have odd ids and the first message from the server has id 2. This check
        // therefore suits the first send of a test, and each test calls the helper at most once.
        EXPECT_EQ(2, id);
        HvMsg msg;
        QByteArray json;
        EXPECT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &msg, &json));
        return json;
    }

    // Members are destroyed in reverse order, so the client goes away before the host it is
    // connected to.
    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
};

// One row for a reader that gives a number. The 64-bit result type lets the 32-bit, 64-bit and
// array size readers share a table.
struct IntCase
{
    const char* what;
    std::function<int64_t(int32_t* err)> read;
    // In a failing row this is what the reader returns along with the error, which is 0.
    int64_t value;
    bool fails;
};

// One row for a reader that gives text or bytes. The expected value is a QByteArray so that it can
// hold NUL bytes, which a C string comparison would miss.
struct BytesCase
{
    const char* what;
    std::function<const char*(int32_t* size, int32_t* err)> read;
    QByteArray value;
    bool fails;
};

TEST_F(ParamsTest, EveryKindOfTheRequestReadsBackWithEveryReader)
{
    receive(everyKindRequest());
    EXPECT_EQ(HVS_MSG_REQ, hvs_msgin_type());
    EXPECT_EQ(1, hvs_msgin_id());
    EXPECT_EQ(kVersion, hvs_msgin_version());
    EXPECT_STREQ("all", hvs_msgin_command());
    EXPECT_EQ(0, hvs_msgin_error_code());
    EXPECT_STREQ("", hvs_msgin_error_text());

    // Kinds are not converted, not even from I32 to I64. Failing rows give 0, which is also a good
    // result for the size of the empty array, so only err tells the two apart. Indexes start at 0:
    // with three items in "ai", 2 is the last valid one, while -1 and 3 fail.
    const IntCase ints[] = {
        { "i32", [](int32_t* e) { return hvs_msgin_get_param_i32("i", e); }, INT32_MIN, false },
        { "i32 of the empty name", [](int32_t* e) { return hvs_msgin_get_param_i32(nullptr, e); }, 9, false },
        { "i32 of an I64", [](int32_t* e) { return hvs_msgin_get_param_i32("l", e); }, 0, true },
        { "i32 of an array", [](int32_t* e) { return hvs_msgin_get_param_i32("ai", e); }, 0, true },
        { "i64", [](int32_t* e) { return hvs_msgin_get_param_i64("l", e); }, -9000000000LL, false },
        { "i64 of an I32", [](int32_t* e) { return hvs_msgin_get_param_i64("i", e); }, 0, true },
        { "missing", [](int32_t* e) { return hvs_msgin_get_param_i64("nothing", e); }, 0, true },
        { "size", [](int32_t* e) { return hvs_msgin_get_array_size("ai", e); }, 3, false },
        { "size of empty", [](int32_t* e) { return hvs_msgin_get_array_size("none", e); }, 0, false },
        { "size of a scalar", [](int32_t* e) { return hvs_msgin_get_array_size("i", e); }, 0, true },
        { "ai[2]", [](int32_t* e) { return hvs_msgin_get_array_item_i32("ai", 2, e); }, INT32_MAX, false },
        { "ai[1]", [](int32_t* e) { return hvs_msgin_get_array_item_i32("ai", 1, e); }, -1, false },
        { "ai[-1]", [](int32_t* e) { return hvs_msgin_get_array_item_i32("ai", -1, e); }, 0, true },
        { "ai[3]", [](int32_t* e) { return hvs_msgin_get_array_item_i32("ai", 3, e); }, 0, true },
        { "empty[0]", [](int32_t* e) { return hvs_msgin_get_array_item_i32("none", 0, e); }, 0, true },
        { "al[0]", [](int32_t* e) { return hvs_msgin_get_array_item_i64("al", 0, e); }, -9000000000LL, false },
        { "al[1]", [](int32_t* e) { return hvs_msgin_get_array_item_i64("al", 1, e); }, 9000000000LL, false },
        { "mix[0] as i32", [](int32_t* e) { return hvs_msgin_get_array_item_i32("mix", 0, e); }, 1, false },
        { "mix[1] as i32", [](int32_t* e) { return hvs_msgin_get_array_item_i32("mix", 1, e); }, 0, true },
        { "mix[2] as i64", [](int32_t* e) { return hvs_msgin_get_array_item_i64("mix", 2, e); }, 5, false },
        { "mix[2] as i32", [](int32_t* e) { return hvs_msgin_get_array_item_i32("mix", 2, e); }, 0, true },
    };
    for (const IntCase& c : ints) {
        // Starts at 7, which is neither 0 nor -1, so that a reader that writes on success is
        // noticed.
        int32_t err = 7;
        EXPECT_EQ(c.value, c.read(&err)) << c.what;
        EXPECT_EQ(c.fails ? -1 : 7, err) << c.what << ": err is written only on failure";
        EXPECT_EQ(c.value, c.read(nullptr)) << c.what;
    }

    // The text reader ends at the first NUL, so "s" gives seven bytes although more were sent; the
    // binary reader gives all 256. An empty item and a failed read both give an empty string, as
    // "as[0]" and "as[3]" show, and differ only in err.
    const BytesCase texts[] = {
        { "str up to its NUL", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_utf8_string("s", s, e); },
            "gr\xC3\xBC\xC3\x9F"
            "e",
            false },
        { "bin", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_binary("b", s, e); }, allBytes(), false },
        { "str of a BIN", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_utf8_string("b", s, e); }, "", true },
        { "bin of a STR", [](int32_t* s, int32_t* e) { return hvs_msgin_get_param_binary("s", s, e); }, "", true },
        { "as[0] empty", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_utf8_string("as", 0, s, e); }, "",
            false },
        { "as[1]", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_utf8_string("as", 1, s, e); },
            "\xC3\xBC"
            "ber",
            false },
        { "as[3]", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_utf8_string("as", 3, s, e); }, "",
            true },
        { "ab[0]", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_binary("ab", 0, s, e); },
            QByteArray("\x00\xFF", 2), false },
        { "ab[1] empty", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_binary("ab", 1, s, e); }, "",
            false },
        { "mix[1] as str", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_utf8_string("mix", 1, s, e); },
            "x", false },
        { "mix[3] as bin", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_binary("mix", 3, s, e); }, "y",
            false },
        { "mix[0] as bin", [](int32_t* s, int32_t* e) { return hvs_msgin_get_array_item_binary("mix", 0, s, e); }, "",
            true },
    };
    for (const BytesCase& c : texts) {
        int32_t err = 7;
        // Unlike err, the size is expected to be written on failure too: the failing rows need a
        // size of 0.
        int32_t size = -5;
        const char* bytes = c.read(&size, &err);
        // ASSERT and not EXPECT, because the next checks read through the pointer.
        ASSERT_NE(nullptr, bytes) << c.what;
        EXPECT_EQ(QByteArray(bytes, size), c.value) << c.what;
        EXPECT_EQ('\0', bytes[size]) << c.what << ": the bytes are followed by a NUL";
        EXPECT_EQ(c.fails ? -1 : 7, err) << c.what;
        EXPECT_NE(nullptr, c.read(nullptr, nullptr)) << c.what;
    }
}

using Listing = std::vector<std::pair<QByteArray, int32_t>>;

// The current message's parameters as the listing functions give them: each name with its kind.
Listing listing()
{
    Listing params;
    const int32_t count = hvs_msgin_get_param_count();
    for (int32_t i = 0; i < count; ++i) {
        // Set to a value that is no valid length before each call, so a size left over from the
        // previous name cannot pass for this one's.
        int32_t size = -5;
        const char* name = hvs_msgin_get_param_name(i, &size);
        EXPECT_NE(nullptr, name);
        // The EXPECT above records a failure but goes on, so the loop has to stop before the
        // pointer is used.
        if (name == nullptr)
            break;
        EXPECT_EQ('\0', name[size]) << "the name is followed by a NUL";
        // The kind is looked up by a NUL-terminated name while the stored name uses the size. The
        // two differ only for a name with a NUL inside, which the hand-made request checks.
        params.emplace_back(QByteArray(name, size), hvs_msgin_get_param_kind(name));
    }
    return params;
}

TEST_F(ParamsTest, ListingGivesEveryNameInOrderWithItsKind)
{
    receive(everyKindRequest());
    // The order is that of the names' bytes and not that in which the request set them: the empty
    // name comes first, though it was set fifth.
    const Listing expected = {
        { "", HVS_KIND_I32 },
        { "ab", HVS_KIND_BIN_ARRAY },
        { "ai", HVS_KIND_I32_ARRAY },
        { "al", HVS_KIND_I64_ARRAY },
        { "as", HVS_KIND_STR_ARRAY },
        { "b", HVS_KIND_BIN },
        { "i", HVS_KIND_I32 },
        { "l", HVS_KIND_I64 },
        { "mix", HVS_KIND_OTHER },
        { "none", HVS_KIND_EMPTY_ARRAY },
        { "s", HVS_KIND_STR },
    };
    EXPECT_EQ(expected, listing());
    EXPECT_EQ(HVS_KIND_I32, hvs_msgin_get_param_kind(nullptr)) << "null is the empty name";
    EXPECT_EQ(HVS_KIND_NONE, hvs_msgin_get_param_kind("nothing"));

    // One below the range, the first index past the end (11 for these eleven names) and the
    // largest possible one. Each gives an empty name of size 0 and not null.
    for (int32_t index : { -1, int32_t(expected.size()), INT32_MAX }) {
        int32_t size = 7;
        const char* name = hvs_msgin_get_param_name(index, &size);
        ASSERT_NE(nullptr, name) << index;
        EXPECT_STREQ("", name) << index;
        EXPECT_EQ(0, size) << index;
    }

    // The name's buffer is its own: a second name leaves the readers' buffers alone, and a
    // name outlives the next message.
    const char* first = hvs_msgin_get_param_name(1, nullptr);
    const char* text = hvs_msgin_get_param_utf8_string("s", nullptr, nullptr);
    hvs_msgin_clear();
    // Shows that the message is really gone, so the pointers checked next cannot depend on it. The
    // name is "ab" because index 0 is the empty name.
    EXPECT_EQ(0, hvs_msgin_get_param_count());
    EXPECT_STREQ("ab", first);
    EXPECT_STREQ("gr\xC3\xBC\xC3\x9F"
                 "e",
        text);
}

// A client's hand-made line: a key given twice (the last value counts), values that no reader
// reads, and a name with a NUL byte, which the listing gives whole.
TEST_F(ParamsTest, ListingOfAHandMadeRequestWithDuplicatesAndOtherValues)
{
    const QByteArray json = R"j({"type":"REQ","qiv":"2.0","id":1,"ver":1,"name":"raw","params":{)j"
                            R"j("d":"(I32)1","n":5,"o":{"x":"(I32)1"},"u":"(XYZ)1","t":"untagged",)j"
                            R"j("z\u0000z":"(STR)nul","m":["(I32)1",2],"d":["(STR)a","(STR)b"],"f":false}})j";
    // The encoded message has no line ending of its own here, so the line feed that completes it
    // is added by hand.
    ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(HvWire::encodeMessageLine(json) + '\n'));
    ASSERT_TRUE(msgwire::readAck(*client, 1));
    WireNotice notice;
    ASSERT_TRUE(host->nextMessage(&notice, kTimeoutMs));
    ASSERT_EQ(HVS_MSG_REQ, notice.type);

    const Listing expected = {
        { "d", HVS_KIND_STR_ARRAY },
        { "f", HVS_KIND_OTHER },
        { "m", HVS_KIND_OTHER },
        { "n", HVS_KIND_OTHER },
        { "o", HVS_KIND_OTHER },
        { "t", HVS_KIND_OTHER },
        { "u", HVS_KIND_OTHER },
        { QByteArray("z\0z", 3), HVS_KIND_NONE },
    };
    EXPECT_EQ(expected, listing()) << "the name with a NUL reaches the kind reader cut at its NUL";
    int32_t err = 0;
    // Two items come from the later "d"; the earlier scalar would have made the size reader fail.
    EXPECT_EQ(2, hvs_msgin_get_array_size("d", &err));
    EXPECT_EQ(0, err);
}

TEST_F(ParamsTest, ResponseBuiltWithEverySetterIsExactOnTheWire)
{
    receive(HvClientMsg::makeRequest(kVersion, "all"));
    ASSERT_EQ(0, hvs_msgout_create_new_response(7, "bad \"thing\"/x"));
    EXPECT_EQ(0, hvs_msgout_set_param_i32("i", -5));
    EXPECT_EQ(0, hvs_msgout_set_param_i64("l", -9000000000LL));
    EXPECT_EQ(0,
        hvs_msgout_set_param_utf8_string("s",
            "gr\xC3\xBC\xC3\x9F"
            "e",
            -1));
    // The size is given because the data starts with NUL; a negative size would end it there and
    // send nothing.
    EXPECT_EQ(0, hvs_msgout_set_param_binary("b", "\x00\x01\x02\xFF", 4));
    EXPECT_EQ(0, hvs_msgout_set_empty_array("e"));
    EXPECT_EQ(0, hvs_msgout_add_array_item_i32("ai", 1));
    EXPECT_EQ(0, hvs_msgout_add_array_item_i32("ai", -2));
    EXPECT_EQ(0, hvs_msgout_add_array_item_i64("al", 9000000000LL));
    EXPECT_EQ(0, hvs_msgout_add_array_item_utf8_string("as", "a/b", -1));
    // These two bytes encode to "+/8=" and so bring in both special characters of Base64; the
    // slash then goes out as "\/".
    EXPECT_EQ(0, hvs_msgout_add_array_item_binary("ab", "\xFB\xFF", 2));
    EXPECT_EQ(0, hvs_msgout_add_array_item_i32("mix", 3));
    EXPECT_EQ(0, hvs_msgout_add_array_item_utf8_string("mix", "t", -1));

    // Keys are sorted at both levels, slashes are escaped and UTF-8 goes out as it is. The name
    // and version come from the request, since the create call takes neither. "id" is the
    // response's own and "req_id" that of the request it answers.
    EXPECT_EQ(QByteArray(R"({"err_code":7,"err_text":"bad \"thing\"\/x","id":2,"name":"all","params":{)"
                         R"("ab":["(BIN)+\/8="],"ai":["(I32)1","(I32)-2"],"al":["(I64)9000000000"],)"
                         R"("as":["(STR)a\/b"],"b":"(BIN)AAEC\/w==","e":[],"i":"(I32)-5","l":"(I64)-9000000000",)"
                         R"("mix":["(I32)3","(STR)t"],"s":"(STR)gr)"
                         "\xC3\xBC\xC3\x9F"
                         R"(e"},"qiv":"2.0",)"
                         R"("req_id":1,"type":"RES","ver":1})"),
        sendAndReceive());
}

TEST_F(ParamsTest, SignalCarriesItsIdOnTheWire)
{
    ASSERT_EQ(0, hvs_msgout_create_new_signal(kVersion, "status"));
    EXPECT_EQ(0, hvs_msgout_set_param_i64("big", -9000000000LL));
    // A null parameter name sets the parameter with the empty name, matching the readers.
    EXPECT_EQ(0, hvs_msgout_set_param_i32(nullptr, 5));
    EXPECT_EQ(QByteArray(R"({"id":2,"name":"status","params":{"":"(I32)5","big":"(I64)-9000000000"},)"
                         R"("qiv":"2.0","type":"SIG","ver":1})"),
        sendAndReceive());
}

TEST_F(ParamsTest, SignalWithoutANameHasTheEmptyName)
{
    ASSERT_EQ(0, hvs_msgout_create_new_signal(kVersion, nullptr));
    EXPECT_EQ(QByteArray(R"({"id":2,"name":"","params":{},"qiv":"2.0","type":"SIG","ver":1})"), sendAndReceive());
}

// One row for a setter. The row's name is passed to the lambda as the parameter name, so the same
// string finds the result in the sent JSON.
struct SetterCase
{
    const char* name;
    std::function<int32_t(const char* name)> set;
    // The parameter's JSON value as text.
    const char* json;
};

// Each setter with the size and pointer rules of text and bytes; all go into one signal.
TEST_F(ParamsTest, TextAndByteRulesOfTheSetters)
{
    // A null pointer gives an empty value whatever the size. Text ends at the first NUL or at a
    // size of 0 or more, whichever comes first: 3 of "abcdef" gives "abc", and 100 of "abc" still
    // gives "abc". A size of 0 or more for bytes is exact and keeps NULs, so "ab\0cd" with 5 sends
    // all five bytes. Any negative size means up to the NUL, for both. The raw strings need the j
    // delimiter because some values contain a parenthesis followed by a quote.
    const SetterCase cases[] = {
        { "t3", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "abcdef", 3); }, R"j("(STR)abc")j" },
        { "tneg", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "abcdef", -1); },
            R"j("(STR)abcdef")j" },
        { "tmin", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "abcdef", INT32_MIN); },
            R"j("(STR)abcdef")j" },
        { "t0", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "abcdef", 0); }, R"j("(STR)")j" },
        { "tnull", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, nullptr, 5); }, R"j("(STR)")j" },
        { "tnul", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "ab\0cd", 5); }, R"j("(STR)ab")j" },
        { "tlong", [](const char* n) { return hvs_msgout_set_param_utf8_string(n, "abc", 100); }, R"j("(STR)abc")j" },
        { "at3", [](const char* n) { return hvs_msgout_add_array_item_utf8_string(n, "abcdef", 3); },
            R"j(["(STR)abc"])j" },
        { "atnull", [](const char* n) { return hvs_msgout_add_array_item_utf8_string(n, nullptr, -1); },
            R"j(["(STR)"])j" },
        { "bneg", [](const char* n) { return hvs_msgout_set_param_binary(n, "xyz", -1); }, R"j("(BIN)eHl6")j" },
        { "bnul", [](const char* n) { return hvs_msgout_set_param_binary(n, "ab\0cd", 5); }, R"j("(BIN)YWIAY2Q=")j" },
        { "bnegnul", [](const char* n) { return hvs_msgout_set_param_binary(n, "ab\0cd", -1); }, R"j("(BIN)YWI=")j" },
        { "b0", [](const char* n) { return hvs_msgout_set_param_binary(n, "xyz", 0); }, R"j("(BIN)")j" },
        { "bnull", [](const char* n) { return hvs_msgout_set_param_binary(n, nullptr, 5); }, R"j("(BIN)")j" },
        { "abneg", [](const char* n) { return hvs_msgout_add_array_item_binary(n, "xyz", -1); }, R"j(["(BIN)eHl6"])j" },
        { "abnull", [](const char* n) { return hvs_msgout_add_array_item_binary(n, nullptr, 3); }, R"j(["(BIN)"])j" },
    };
    ASSERT_EQ(0, hvs_msgout_create_new_signal(kVersion, "rules"));
    for (const SetterCase& c : cases)
        EXPECT_EQ(0, c.set(c.name)) << c.name;

    picojson::value sent;
    const QByteArray json = sendAndReceive();
    // picojson::parse returns its error text, so an empty result means success.
    ASSERT_TRUE(picojson::parse(sent, json.toStdString()).empty()) << json.constData();
    const picojson::object& params = sent.get("params").get<picojson::object>();
    // Also catches two rows with the same name, which would leave fewer parameters than rows.
    EXPECT_EQ(std::size(cases), params.size());
    for (const SetterCase& c : cases) {
        const auto param = params.find(c.name);
        ASSERT_NE(params.end(), param) << c.name;
        EXPECT_EQ(std::string(c.json), param->second.serialize()) << c.name;
    }
}

TEST_F(ParamsTest, ResponseNeedsARequestAsTheCurrentMessage)
{
    // The current message is the connected notice the fixture took.
    ASSERT_EQ(HVS_MSG_LNK, hvs_msgin_type());
    // A complete signal is made first to show that the failed response below discards it;
    // otherwise the send would succeed with the old signal.
    ASSERT_EQ(0, hvs_msgout_create_new_signal(kVersion, "replaced"));
    EXPECT_EQ(-1, hvs_msgout_create_new_response(0, ""));
    // Starts at a value other than 0 to show that a failed send overwrites the id.
    int32_t id = 77;
    EXPECT_EQ(-1, hvs_msgout_send(&id)) << "the failed builder left the empty message";
    EXPECT_EQ(0, id);

    EXPECT_EQ(-1, hvs_msgin_get_next()) << "the queue is empty";
    EXPECT_EQ(0, hvs_msgin_type()) << "an empty queue empties the current message";
}

// A pointer from a text reader keeps its bytes until the same reader runs again.
TEST_F(ParamsTest, ReaderResultsOutliveEveryOtherCall)
{
    HvMsg first = HvClientMsg::makeRequest(kVersion, "first");
    first.setParamStr("s1", "one");
    first.setParamStr("s2", "two");
    first.setParamBin("b", "bytes");
    HvMsg second = HvClientMsg::makeRequest(kVersion, "second");
    second.setParamStr("s1", "other");
    receive(first);
    int32_t id = 0;
    // The second request is sent now but stays in the queue, so that taking it later replaces the
    // current message while pointers into the first one's results are held.
    ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(second, &id));
    ASSERT_TRUE(msgwire::readAck(*client, id));

    const char* command = hvs_msgin_command();
    int32_t size = 0;
    hvs_msgin_get_param_utf8_string("s1", &size, nullptr);
    // Runs the same reader twice on purpose: the second call may reuse the buffer, so the result
    // of the first is not kept.
    const char* text = hvs_msgin_get_param_utf8_string("s2", &size, nullptr);
    // The binary reader has a buffer of its own and leaves the text alone. It is also the last
    // call to write size, which is still 5 when the bytes are compared at the end.
    const char* bytes = hvs_msgin_get_param_binary("b", &size, nullptr);
    EXPECT_STREQ("two", text) << "the second call's result";
    EXPECT_STREQ("first", command);

    hvs_msgin_error_text();
    // Fails, since "s1" is a text and not an array; a failing reader must not disturb the other
    // readers' results either.
    hvs_msgin_get_array_item_utf8_string("s1", 0, nullptr, nullptr);
    // Taking the next message from an empty queue fails at once, so the second request has to be
    // in the queue first.
    ASSERT_TRUE(hvtest::waitUntil([] { return hvs_msgin_count() == 1; }, std::chrono::milliseconds(kTimeoutMs)));
    ASSERT_EQ(0, hvs_msgin_get_next());
    EXPECT_STREQ("first", command);
    EXPECT_STREQ("two", text);
    hvs_msgin_clear();
    EXPECT_STREQ("first", command);
    // Ends the server context while the fixture still holds its host and client. The buffers must
    // outlast the context as well as the message.
    hvs_cleanup();
    EXPECT_STREQ("first", command);
    EXPECT_STREQ("two", text);
    EXPECT_EQ(QByteArray("bytes"), QByteArray(bytes, size));
    EXPECT_EQ(nullptr, hvs_msgin_command()) << "no context any more";
    EXPECT_STREQ("first", command) << "the no-context call leaves the buffer alone";
}

} // namespace
