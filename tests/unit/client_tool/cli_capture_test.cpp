/*
 * Runs one table of captured lines through decodeCapturedLine() and checks how each is classified.
 * A line may be a message in several encodings, one of the two handshake lines, blank, or bad.
 * Good lines are compared by their decoded content, bad ones by a part of the error text, and the
 * parsed message must be present for the message kind only.
 */
#include <gtest/gtest.h>

#include "clicapture.h"
#include "hvwire.h"

namespace {

const QByteArray kSig = R"({"id":4,"name":"s","params":{"n":"(I32)7"},"qiv":"2.0","type":"SIG","ver":3})";

struct CaptureCase
{
    const char* name;
    QByteArray line;
    CliCaptured kind;
    // Message and Handshake: the content; Bad: a part of the reason.
    QByteArray expected;
};

TEST(CliCapture, EveryFormOfALine)
{
    const QByteArray wire = HvWire::encodeMessageLine(kSig);
    // The short codes decode by hand: "YQ" is "a", the format tag, and "Yg" is "b". "e30" is "{}",
    // "YWJj" is "abc", which leaves "bc" without its tag, and "eHl6" is "xyz", which has no tag to
    // take off.
    const CaptureCase cases[] = {
        { "wire line", wire, CliCaptured::Message, kSig },
        { "Base64url without the tag", HvWire::toBase64Url(kSig), CliCaptured::Message, kSig },
        { "JSON text", kSig, CliCaptured::Message, kSig },
        { "white space and CR around it", " \t" + wire + "\r", CliCaptured::Message, kSig },
        { "standard alphabet, padded", HvWire::prependFormatTag(kSig + " ").toBase64(), CliCaptured::Message,
            kSig + " " },
        { "first handshake line", "qiv_YQ", CliCaptured::Handshake, "qiv_YQ" },
        { "second handshake line", HvWire::encodeMessageLine(HvWire::kProtocolRevision), CliCaptured::Handshake,
            "qiv_2.0" },
        { "blank", " \t\r", CliCaptured::Empty, "" },
        { "first handshake line with another tag", "qiv_Yg", CliCaptured::Bad,
            "a line starting with qiv_ carries the format tag alone, not \"Yg\"" },
        { "neither alphabet", "not base64!", CliCaptured::Bad, "neither Base64url nor JSON: \"not base64!\"" },
        { "no bytes", "=", CliCaptured::Bad, "no bytes in \"=\"" },
        { "JSON that is no message", "e30", CliCaptured::Bad,
            R"(not a message: the message format ("qiv") is not "2.0" in "{}")" },
        { "broken JSON text", R"({"type":"SIG")", CliCaptured::Bad,
            R"(not a message: not JSON (unexpected end of text at offset 13) in "{\"type\":\"SIG\"")" },
        { "tag and other text", "YWJj", CliCaptured::Bad,
            "carries neither a message nor the protocol revision: \"bc\"" },
        { "other text without the tag", "eHl6", CliCaptured::Bad, "neither a message nor the protocol revision" },
    };
    for (const CaptureCase& c : cases) {
        const CliCapturedLine captured = decodeCapturedLine(c.line);
        EXPECT_EQ(captured.kind, c.kind) << c.name;
        // A bad line must leave the content empty, so that a caller cannot print half-decoded
        // text.
        if (c.kind == CliCaptured::Bad) {
            EXPECT_TRUE(captured.error.contains(c.expected)) << c.name << ": " << captured.error.constData();
            EXPECT_TRUE(captured.content.isEmpty()) << c.name;
        } else {
            EXPECT_EQ(captured.content, c.expected) << c.name;
        }
        // Each message row carries the same SIG; for the other kinds msg stays empty, with type 0.
        EXPECT_EQ(captured.msg.type(), c.kind == CliCaptured::Message ? SIG : 0) << c.name;
    }
}

} // namespace
