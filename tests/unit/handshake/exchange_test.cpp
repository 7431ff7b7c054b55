// The three exchanges of the handshake as steps, without a socket: a client's line in, the answer
// line or the error code out.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hvshandshake.h"
#include "hvwire.h"

namespace {

using Exchange = HvHandshake::Exchange;

// The Base64url line of the format tag followed by `content`.
QByteArray tagged(const QByteArray& content)
{
    return HvWire::encodeMessageLine(content);
}

QByteArray versionRequest(const QByteArray& params, const QByteArray& type = "SRQ", const QByteArray& name = "version")
{
    return tagged(R"({"id":17,"name":")" + name + R"(","params":)" + params + R"(,"qiv":"2.0","type":")" + type
        + R"(","ver":1})");
}

struct Row
{
    const char* name;
    Exchange exchange;
    QByteArray line;
    int32_t result;
    // The answer's line when the result is Done.
    QByteArray answer;
};

HvHandshake startedWith(const std::vector<int32_t>& versions)
{
    HvHandshake handshake;
    handshake.setSupportedVersions(static_cast<int32_t>(versions.size()), versions.data());
    return handshake;
}

TEST(HandshakeExchange, EachLineGivesItsAnswerOrItsErrorCode)
{
    const QByteArray revisionLine = tagged(HvWire::kProtocolRevision);
    const QByteArray srsForVersion2 = tagged(R"({"err_code":0,"err_text":"","id":0,"name":"version",)"
                                             R"("params":{"version":"(I32)2"},"qiv":"2.0","req_id":17,)"
                                             R"("type":"SRS","ver":1})");
    const std::vector<Row> rows = {
        { "prefix and tag", Exchange::Prefix, "qiv_YQ", HvHandshake::Done, "qiv_YQ" },
        { "prefix and padded tag", Exchange::Prefix, "qiv_YQ==", HvHandshake::Done, "qiv_YQ" },
        { "empty first line", Exchange::Prefix, "", HvHandshake::ReadFailed, {} },
        { "shorter than the prefix", Exchange::Prefix, "qiv", HvHandshake::ReadFailed, {} },
        { "another prefix", Exchange::Prefix, "QIV_YQ", HvHandshake::ReadFailed, {} },
        { "prefix alone", Exchange::Prefix, "qiv_", HvHandshake::NoFormatTag, {} },
        { "prefix and another byte", Exchange::Prefix, "qiv_" + HvWire::toBase64Url("b"), HvHandshake::NoFormatTag,
            {} },
        { "prefix and more than the tag", Exchange::Prefix, "qiv_" + HvWire::toBase64Url("aa"),
            HvHandshake::NoFormatTag, {} },

        { "revision", Exchange::Revision, revisionLine, HvHandshake::Done, revisionLine },
        { "revision in the standard alphabet with padding", Exchange::Revision,
            QByteArray("a" + QByteArray(HvWire::kProtocolRevision)).toBase64(), HvHandshake::Done, revisionLine },
        { "empty line", Exchange::Revision, "", HvHandshake::Waiting, {} },
        { "nothing of the alphabet", Exchange::Revision, "!!!!", HvHandshake::Waiting, {} },
        { "revision without the tag", Exchange::Revision, HvWire::toBase64Url(HvWire::kProtocolRevision),
            HvHandshake::NoFormatTag, {} },
        { "another revision", Exchange::Revision, tagged("qiv_2.1"), HvHandshake::BadContent, {} },
        { "the first exchange's line again", Exchange::Revision, "qiv_YQ", HvHandshake::NoFormatTag, {} },

        { "common version 2", Exchange::Version, versionRequest(R"({"version":["(I32)1","(I32)2","(I32)5"]})"),
            HvHandshake::Done, srsForVersion2 },
        { "empty line", Exchange::Version, "", HvHandshake::Waiting, {} },
        { "untagged", Exchange::Version, HvWire::toBase64Url("{}"), HvHandshake::NoFormatTag, {} },
        { "not JSON", Exchange::Version, tagged("{"), HvHandshake::BadContent, {} },
        { "not a service request", Exchange::Version, versionRequest(R"({"version":["(I32)2"]})", "REQ"),
            HvHandshake::NotServiceRequest, {} },
        { "another name", Exchange::Version, versionRequest(R"({"version":["(I32)2"]})", "SRQ", "versions"),
            HvHandshake::NotVersionRequest, {} },
        { "no common version", Exchange::Version, versionRequest(R"({"version":["(I32)4"]})"),
            HvHandshake::NoCommonVersion, {} },
        { "a single version, not an array", Exchange::Version, versionRequest(R"({"version":"(I32)2"})"),
            HvHandshake::VersionsNotArray, {} },
        { "no version parameter", Exchange::Version, versionRequest("{}"), HvHandshake::VersionsNotArray, {} },
        { "a text among the versions", Exchange::Version, versionRequest(R"({"version":["(I32)2","(STR)3"]})"),
            HvHandshake::VersionNotNumber, {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HvHandshake handshake = startedWith({ 3, 1, 2 });
        const HvHandshake::Step step = handshake.step(row.exchange, row.line);
        EXPECT_EQ(row.result, step.result);
        EXPECT_EQ(row.answer.toStdString(), step.answer.toStdString());
    }
}

TEST(HandshakeExchange, TheAnswerEchoesTheRequestsNameVersionAndId)
{
    HvHandshake handshake = startedWith({ 7 });
    const HvHandshake::Step step = handshake.step(Exchange::Version,
        tagged(R"({"id":-5,"name":"version","params":{"version":["(I32)7"]},"qiv":"2.0","type":"SRQ","ver":42})"));
    ASSERT_EQ(HvHandshake::Done, step.result);
    HvMsg answer;
    QByteArray payload;
    QByteArray json;
    ASSERT_EQ(HvWire::Payload::Tagged, HvWire::decodeMessageLine(step.answer, &payload, &json));
    answer.fromJson(json);
    EXPECT_EQ(SRS, answer.type());
    EXPECT_EQ(0, answer.id());
    EXPECT_EQ(-5, answer.reqId());
    EXPECT_EQ(42, answer.version());
    EXPECT_EQ(QByteArray("version"), answer.name());
    // Written only when the read fails.
    int32_t err = 0;
    EXPECT_EQ(7, answer.getParamI32("version", &err));
    EXPECT_EQ(0, err);
}

TEST(HandshakeExchange, OnlyASuccessfulVersionExchangeReplacesTheAgreedVersion)
{
    HvHandshake handshake = startedWith({ 1, 2, 3 });
    EXPECT_EQ(0, handshake.agreedVersion()) << "before any handshake";
    ASSERT_EQ(HvHandshake::Done,
        handshake.step(Exchange::Version, versionRequest(R"({"version":["(I32)3","(I32)3","(I32)2"]})")).result);
    EXPECT_EQ(3, handshake.agreedVersion());

    EXPECT_EQ(HvHandshake::NoCommonVersion,
        handshake.step(Exchange::Version, versionRequest(R"({"version":["(I32)9"]})")).result);
    EXPECT_EQ(3, handshake.agreedVersion());

    const int32_t fromTheNextStart[] = { 2, 0, 3 };
    handshake.setSupportedVersions(3, fromTheNextStart);
    EXPECT_EQ(HvHandshake::NoCommonVersion,
        handshake.step(Exchange::Version, versionRequest(R"({"version":["(I32)3"]})")).result)
        << "versions after a 0 are not the host's";
    ASSERT_EQ(HvHandshake::Done,
        handshake.step(Exchange::Version, versionRequest(R"({"version":["(I32)3","(I32)2"]})")).result);
    EXPECT_EQ(2, handshake.agreedVersion());
}

} // namespace
