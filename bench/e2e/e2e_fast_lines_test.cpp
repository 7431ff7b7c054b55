// The fast client's hand-made lines held against the project's codec: what it sends must decode
// into the messages it means, and what it takes from the server's encoder it must read and judge.
#include <gtest/gtest.h>
#include <string>

#include "e2e_fast_lines.h"
#include "hvmsg.h"
#include "hvwire.h"

namespace {

using E2eFastLines::ServerMessage;
using E2eFastLines::ServerType;

// The version put into each request and ACK the fixture builds, and the one the decoded messages
// are compared with.
constexpr int32_t kVersion = 3;

// The binary pattern keeps the low eight bits of i * 7 + (i >> 8). The second term shifts it every
// 256 bytes, so a block that is lost or repeated shows up: byte 0 is 0, but byte 256 is 1793,
// which wraps to 1.
std::string payloadOf(int size, bool binary)
{
    std::string payload(std::size_t(size), 'x');
    if (binary) {
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7 + (i >> 8));
    }
    return payload;
}

// What the server makes of a line: the decoded message, empty when the line is not one.
HvMsg serverReads(const std::string& line)
{
    QByteArray payload;
    QByteArray content;
    HvMsg msg;
    // Only a Tagged line reaches fromJson; after any other result msg stays as constructed, and
    // the caller's assertions have to notice.
    if (HvWire::decodeMessageLine(HvWire::trimmed(QByteArray::fromStdString(line)), &payload, &content)
        == HvWire::Payload::Tagged)
        msg.fromJson(content);
    return msg;
}

// Takes off the line feed after checking that the first one found is also the last character:
// "ab\n" gives 2 on both sides, while "a\nb\n" gives 1 against 3. It is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string onlyLine(const std::string& text)
{
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    return text.substr(0, text.size() - 1);
}

// Lines for the fast reader come from the project's encoder, not from E2eFastLines, so that a
// mistake shared by the fast writer and reader cannot hide.
std::string serverLine(const HvMsg& msg)
{
    return HvWire::encodeMessageLine(msg.toJson()).toStdString();
}

struct LinesCase
{
    int payloadBytes;
    bool binary;
    // At 999999999 the request id is 1999999999, which still fits int32_t.
    int32_t seq;
};

// Each row runs the fast lines against the codec in both directions: request() encodes fast and
// decodes with the codec, response() encodes with the codec, and echoes() reads that fast.
class FastLines : public ::testing::TestWithParam<LinesCase>
{
protected:
    FastLines()
        : payload(payloadOf(GetParam().payloadBytes, GetParam().binary))
        , lines(kVersion, payload, GetParam().binary)
    {
    }

    HvMsg request() const
    {
        std::string text;
        lines.appendRequest(text, GetParam().seq);
        return serverReads(onlyLine(text));
    }

    // What a RES carries; the echo host's answer unless a case changes it.
    struct Echo
    {
        QByteArray payloadKey;
        QByteArray payload;
        int32_t i;
        int64_t l;
    };

    // Starts from the right answer and lets `change` alter it before encoding, so that a refusal
    // can only come from the field that was changed.
    template <typename Change> std::string response(Change change) const
    {
        const HvMsg req = request();
        const bool binary = GetParam().binary;
        // The sequence number is widened before the multiplication, as 999999999 * 1000003 is
        // 1000002998999997 and would overflow 32 bits.
        Echo echo { binary ? "b" : "s", QByteArray::fromStdString(payload), GetParam().seq,
            int64_t(GetParam().seq) * 1000003 };
        change(echo);
        HvMsg res;
        res.makeResponse(req, 0, QByteArray());
        // The case picks the parameter's kind, not the key, so a change that swaps the key leaves
        // the value and its kind alone.
        if (binary)
            res.setParamBin(echo.payloadKey, echo.payload);
        else
            res.setParamStr(echo.payloadKey, echo.payload);
        res.setParamI32("i", echo.i);
        res.setParamI64("l", echo.l);
        // An arbitrary id that echoes() expects to read back.
        res.setId(4);
        return serverLine(res);
    }

    // The header is checked here with EXPECTs of its own, so a line that cannot be read fails the
    // test even where the caller wants false. message.json is only a view, so scratch lives as
    // long as the message does.
    bool echoes(const std::string& line) const
    {
        std::string scratch;
        ServerMessage message;
        EXPECT_TRUE(E2eFastLines::readServerLine(line, &scratch, &message));
        EXPECT_EQ(message.type, ServerType::Res);
        EXPECT_EQ(message.id, 4);
        EXPECT_EQ(message.reqId, E2eFastLines::requestId(GetParam().seq));
        return lines.echoes(message, GetParam().seq);
    }

    std::string payload;
    E2eFastLines::RequestLines lines;
};

TEST_P(FastLines, RequestDecodesIntoTheRequestMeant)
{
    const HvMsg req = request();
    const int32_t seq = GetParam().seq;
    int32_t err = 0;
    ASSERT_EQ(req.type(), REQ);
    EXPECT_EQ(req.id(), seq * 2 + 1);
    EXPECT_EQ(req.version(), kVersion);
    EXPECT_EQ(req.name(), "echo");
    const QByteArray sent = GetParam().binary ? req.getParamBin("b", &err) : req.getParamStr("s", &err);
    EXPECT_EQ(sent.toStdString(), payload);
    EXPECT_EQ(req.getParamI32("i", &err), seq);
    EXPECT_EQ(req.getParamI64("l", &err), int64_t(seq) * 1000003);
    EXPECT_EQ(err, 0);
    // Together with the three values above, this rules out any extra parameter.
    EXPECT_EQ(req.paramCount(), 3);
}

TEST_P(FastLines, AckDecodesIntoTheAckOfTheResponse)
{
    std::string text;
    // The largest even int32_t, which takes the full ten digits.
    lines.appendAck(text, 2147483646);
    const HvMsg ack = serverReads(onlyLine(text));
    ASSERT_EQ(ack.type(), ACK);
    EXPECT_EQ(ack.reqId(), 2147483646);
    EXPECT_EQ(ack.version(), kVersion);
}

TEST_P(FastLines, EchoOfEveryParameterIsTakenAndAnyChangeRefused)
{
    EXPECT_TRUE(echoes(response([](Echo&) {})));
    EXPECT_FALSE(echoes(response([](Echo& echo) { ++echo.i; })));
    EXPECT_FALSE(echoes(response([](Echo& echo) { echo.l += 1; })));
    // The right payload is still a prefix of this one, so comparing only the expected length would
    // wrongly accept it.
    EXPECT_FALSE(echoes(response([](Echo& echo) { echo.payload += 'x'; })));
    EXPECT_FALSE(echoes(response([](Echo& echo) { echo.payloadKey = echo.payloadKey == "s" ? "b" : "s"; })));
    if (!payload.empty()) {
        // Here the length stays the same and only the last byte differs; none of the payloads ends
        // in 'y' already. An empty payload has no last byte to change, hence the guard.
        EXPECT_FALSE(echoes(response([](Echo& echo) { echo.payload[echo.payload.size() - 1] = 'y'; })));
    }
}

// Payload sizes over every Base64 remainder, both kinds, and the largest sequence number a run takes.
INSTANTIATE_TEST_SUITE_P(Payloads, FastLines,
    ::testing::Values(LinesCase { 0, false, 0 }, LinesCase { 1, false, 1 }, LinesCase { 2, true, 7 },
        LinesCase { 3, true, 12345 }, LinesCase { 64, false, 999999999 }, LinesCase { 64, true, 42 },
        LinesCase { 4096, false, 40000 }, LinesCase { 4096, true, 999999999 }),
    [](const ::testing::TestParamInfo<LinesCase>& row) {
        // Test names must be unique; the kind in front keeps the text and binary rows of the same
        // size apart, as in "str64B_seq999999999" and "bin64B_seq42".
        return std::string(row.param.binary ? "bin" : "str") + std::to_string(row.param.payloadBytes) + "B_seq"
            + std::to_string(row.param.seq);
    });

TEST(FastServerLines, TypesAndRefusedLines)
{
    HvMsg req;
    req.fromJson(R"({"qiv":"2.0","type":"REQ","id":9,"ver":3,"name":"echo"})");
    HvMsg ack;
    ack.makeAck(req, 0, QByteArray());
    HvMsg alive;
    alive.makeAlive();
    // A string value that holds the text of a key must not pass for that key.
    HvMsg signal;
    signal.makeSignal(3, "status");
    // In JSON the quotes inside this value are escaped, so the signal must be read as Other; a
    // search fooled by the value would report Res.
    signal.setParamStr("a", R"(x","type":"RES","req_id":9,"id":1,"z":")");
    struct Row
    {
        std::string line;
        bool read;
        ServerType type;
    };
    // The refused rows are a pad character at the end, a '+' from the standard Base64 alphabet in
    // first place, the ACK's bare Base64 without the message line's encoding, and an empty line.
    // Their type is not compared.
    const Row rows[] = {
        { serverLine(ack), true, ServerType::Ack },
        { serverLine(alive), true, ServerType::Ali },
        { serverLine(signal), true, ServerType::Other },
        { serverLine(ack) + "=", false, ServerType::Other },
        { "+" + serverLine(ack).substr(1), false, ServerType::Other },
        { HvWire::toBase64Url(ack.toJson()).toStdString(), false, ServerType::Other },
        { "", false, ServerType::Other },
    };
    for (const Row& row : rows) {
        std::string scratch;
        ServerMessage message;
        EXPECT_EQ(E2eFastLines::readServerLine(row.line, &scratch, &message), row.read) << row.line;
        if (row.read) {
            EXPECT_EQ(message.type, row.type) << row.line;
        }
    }
    std::string scratch;
    ServerMessage message;
    ASSERT_TRUE(E2eFastLines::readServerLine(serverLine(ack), &scratch, &message));
    EXPECT_EQ(message.reqId, 9);
    // Zero is also the value a ServerMessage starts with.
    EXPECT_EQ(message.id, 0);
}

TEST(FastServerLines, VersionAnswerTakenOnlyForTheRequestAndAnOfferedVersion)
{
    const HvMsg request = serverReads(E2eFastLines::versionRequestLine());
    ASSERT_EQ(request.type(), SRQ);
    int32_t err = 0;
    ASSERT_EQ(request.getArraySize("version", &err), 3);
    // Answers a copy of the request that carries `reqId`, so the response can be made to refer to
    // a request that was never sent.
    auto answer = [&](int32_t reqId, int32_t version) {
        HvMsg srq = request;
        srq.setId(reqId);
        HvMsg srs;
        srs.makeServiceResponse(srq, 0, QByteArray());
        srs.setParamI32("version", version);
        return serverLine(srs);
    };
    EXPECT_EQ(E2eFastLines::agreedVersion(answer(1, 2)), 2);
    EXPECT_EQ(E2eFastLines::agreedVersion(answer(1, 3)), 3);
    // The offer is 1 to 3, so 4 and 0 fall just outside it. The last case names an offered version
    // but answers id 3, while the request has id 1.
    EXPECT_EQ(E2eFastLines::agreedVersion(answer(1, 4)), 0);
    EXPECT_EQ(E2eFastLines::agreedVersion(answer(1, 0)), 0);
    EXPECT_EQ(E2eFastLines::agreedVersion(answer(3, 2)), 0);
    EXPECT_EQ(E2eFastLines::revisionLine(), HvWire::encodeMessageLine("qiv_2.0").toStdString());
    EXPECT_EQ(E2eFastLines::prefixLine(), "qiv_" + HvWire::encodeMessageLine("").toStdString());
}

} // namespace
