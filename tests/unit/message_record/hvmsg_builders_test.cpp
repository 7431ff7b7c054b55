/*
 * Tests how HvMsg records are built, cleared, copied and classified. A source record is decoded
 * from JSON, a builder or setter is applied, and the result is turned into MsgFields by fieldsOf
 * and compared as a whole with the expected fields. The three reply builders share one table and
 * two parameterised tests, while the other builders each run on a record that was filled
 * beforehand, so that leftovers show.
 */
#include <gtest/gtest.h>

#include "hvmsgtestutil.h"

namespace {

const int32_t kWireTypes[] = { REQ, RES, SIG, INF, LNK, BRK, ALI, ACK, SRQ, SRS, SSI };

// A record of the given type holding every field its type carries, parameters included.
HvMsg sourceOfType(int32_t type)
{
    if (type == None) {
        return HvMsg();
    }
    return decoded(std::string(R"({"qiv":"2.0","type":")") + HvMsg::typeName(type)
        + R"(","id":11,"ver":3,"name":"ping","req_id":5,"err_code":2,"err_text":"e",)" + R"("params":{"p":"(I32)1"}})");
}

// A record whose every field differs from the empty record.
HvMsg populated()
{
    HvMsg msg = sourceOfType(RES);
    // Adds a parameter under a known name, whatever the decoded text supplied; the copy test later
    // overwrites it in a copy.
    msg.setParamStr("old", "x");
    return msg;
}

// A reply points back to its source by carrying the source's id as reqId, along with its version
// and name. Fields that are not set here keep their defaults, the reply's own id among them.
MsgFields replyFields(int32_t type, const HvMsg& src, int32_t errCode, const QByteArray& errText)
{
    MsgFields f;
    f.type = type;
    f.version = src.version();
    f.name = src.name();
    f.reqId = src.id();
    f.errCode = errCode;
    f.errText = errText;
    return f;
}

struct ReplyBuilder
{
    const char* label;
    int32_t resultType;
    void (HvMsg::*build)(const HvMsg&, int32_t, const QByteArray&);
    // Tells whether the builder takes a source of this type; for any other type the reply must
    // come out empty.
    bool (*accepts)(int32_t sourceType);
};

const ReplyBuilder kReplyBuilders[] = {
    { "makeResponse", RES, &HvMsg::makeResponse, [](int32_t t) { return t == REQ; } },
    { "makeAck", ACK, &HvMsg::makeAck, [](int32_t t) { return t != None && t != ACK; } },
    { "makeServiceResponse", SRS, &HvMsg::makeServiceResponse, [](int32_t t) { return t == SRQ; } },
};

// googletest finds this overload by argument-dependent lookup and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const ReplyBuilder& b, std::ostream* os)
{
    *os << b.label;
}

class ReplyBuilderTest : public testing::TestWithParam<ReplyBuilder>
{
};

TEST_P(ReplyBuilderTest, PreconditionOverEverySourceType)
{
    const ReplyBuilder& builder = GetParam();
    std::vector<int32_t> sources(std::begin(kWireTypes), std::end(kWireTypes));
    // None is not a wire type, so it is added here to check that each builder also refuses an
    // empty source.
    sources.push_back(None);
    for (const int32_t type : sources) {
        SCOPED_TRACE(type);
        const HvMsg src = sourceOfType(type);
        ASSERT_EQ(src.type(), type);
        // The reply starts out filled, so a refused source must empty it and not just leave it as
        // it was.
        HvMsg reply = populated();
        (reply.*builder.build)(src, -4, "bad");
        const MsgFields expected =
            builder.accepts(type) ? replyFields(builder.resultType, src, -4, "bad") : MsgFields();
        EXPECT_EQ(fieldsOf(reply), expected);
    }
}

TEST_P(ReplyBuilderTest, SourceMayBeTheRecordItself)
{
    const ReplyBuilder& builder = GetParam();
    // A request suits both makeResponse and makeAck; only makeServiceResponse needs an SRQ source.
    const int32_t sourceType = builder.resultType == SRS ? SRQ : REQ;
    HvMsg msg = sourceOfType(sourceType);
    // The expected fields are taken before the call, which overwrites its own source. A builder
    // that cleared the record before reading id, version and name would fail here.
    const MsgFields expected = replyFields(builder.resultType, msg, 0, "");
    (msg.*builder.build)(msg, 0, "");
    EXPECT_EQ(fieldsOf(msg), expected);
}

INSTANTIATE_TEST_SUITE_P(Builders, ReplyBuilderTest, testing::ValuesIn(kReplyBuilders),
    [](const testing::TestParamInfo<ReplyBuilder>& testInfo) { return testInfo.param.label; });

TEST(Builders, AckOfLinkNotice)
{
    HvMsg link;
    link.makeLink(2);
    HvMsg ack;
    // The link was given nothing but a version, and that is enough for an ack, which takes the
    // version over.
    ack.makeAck(link, 0, "");
    EXPECT_EQ(ack.type(), ACK);
    EXPECT_EQ(ack.version(), 2);
}

TEST(Builders, PlainBuildersReplaceTheWholeRecord)
{
    HvMsg msg = populated();
    msg.makeSignal(3, "status");
    MsgFields sig;
    sig.type = SIG;
    sig.version = 3;
    sig.name = "status";
    EXPECT_EQ(fieldsOf(msg), sig);

    // The record is filled again before each builder, so a passing check can't be owed to the
    // builder before it.
    msg = populated();
    msg.makeLink(2);
    MsgFields lnk;
    lnk.type = LNK;
    lnk.version = 2;
    EXPECT_EQ(fieldsOf(msg), lnk);

    msg = populated();
    msg.makeBreak(-3, "gone");
    MsgFields brk;
    brk.type = BRK;
    brk.errCode = -3;
    brk.errText = "gone";
    EXPECT_EQ(fieldsOf(msg), brk);

    msg = populated();
    msg.makeAlive();
    MsgFields ali;
    ali.type = ALI;
    EXPECT_EQ(fieldsOf(msg), ali);
}

TEST(Record, DefaultAndClearedAreEmpty)
{
    EXPECT_EQ(fieldsOf(HvMsg()), MsgFields());
    EXPECT_TRUE(HvMsg().isEmpty());
    HvMsg msg = populated();
    EXPECT_FALSE(msg.isEmpty());
    msg.clear();
    EXPECT_EQ(fieldsOf(msg), MsgFields());
    EXPECT_TRUE(msg.isEmpty());
}

TEST(Record, CopiesAreDeep)
{
    HvMsg original = populated();
    original.addArrayItemI32("a", 1);
    const MsgFields before = fieldsOf(original);
    HvMsg copy(original);
    copy.addArrayItemI32("a", 2);
    copy.setParamI32("old", 9);
    HvMsg assigned;
    // Assigns to an existing record, which is a separate path from the copy constructor used
    // above.
    assigned = original;
    assigned.setEmptyArray("a");
    EXPECT_EQ(fieldsOf(original), before);
    EXPECT_EQ(copy.getArraySize("a", nullptr), 2);
    EXPECT_EQ(assigned.getArraySize("a", nullptr), 0);
}

TEST(Record, SetIdTouchesOnlyTheId)
{
    HvMsg msg = populated();
    // Starting from the record's own fields and changing the id alone makes a change to any other
    // compared field fail.
    MsgFields expected = fieldsOf(msg);
    expected.id = -8;
    msg.setId(-8);
    EXPECT_EQ(fieldsOf(msg), expected);
}

TEST(Record, UserMessagesAreRequestsResponsesAndSignals)
{
    for (const int32_t type : kWireTypes) {
        EXPECT_EQ(sourceOfType(type).isUserMsg(), type == REQ || type == RES || type == SIG) << type;
    }
    EXPECT_FALSE(HvMsg().isUserMsg());
}

} // namespace
