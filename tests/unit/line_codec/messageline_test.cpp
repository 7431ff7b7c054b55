#include <QList>

#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "hvwire.h"

namespace {

// What one takeLine call must return and leave in its output; the line is empty for every status
// but Line.
struct Read
{
    HvLineStatus status;
    QByteArray line;
};

// Lets a failed comparison print the status by name. The switch has no default, so a compiler can
// warn when an enumerator is added without a name here.
const char* statusName(HvLineStatus status)
{
    switch (status) {
    case HvLineStatus::Line:
        return "Line";
    case HvLineStatus::NeedMore:
        return "NeedMore";
    case HvLineStatus::TooLong:
        return "TooLong";
    }
    return "?";
}

const char* kindName(HvWire::Payload kind)
{
    switch (kind) {
    case HvWire::Payload::Empty:
        return "Empty";
    case HvWire::Payload::Untagged:
        return "Untagged";
    case HvWire::Payload::Tagged:
        return "Tagged";
    }
    return "?";
}

} // namespace

TEST(LineReader, TakesLinesWithinTheLimitAndJudgesTheRest)
{
    // The limit counts the bytes before the line feed, carriage return included: "1234567\r" is 8
    // bytes and fails a limit of 7. A finished line over the limit is reported once and removed,
    // so reading resumes at the next line. An unfinished one over the limit stays, so "1234" plus
    // "56789" gives TooLong at each call with all 9 bytes still pending.
    const struct
    {
        const char* name;
        QList<QByteArray> appends;
        qsizetype limit;
        std::vector<Read> reads;
        // Bytes still held after the last read: an unfinished line within the limit, or one over
        // it that was left in place.
        qsizetype pendingAfter;
    } cases[] = {
        { "complete line", { "YQ\n" }, 8, { { HvLineStatus::Line, "YQ" }, { HvLineStatus::NeedMore, "" } }, 0 },
        { "partial, then completed", { "Y", "Q", "\nYX" }, 8,
            { { HvLineStatus::Line, "YQ" }, { HvLineStatus::NeedMore, "" } }, 2 },
        { "partial within the limit", { "12345678" }, 8, { { HvLineStatus::NeedMore, "" } }, 8 },
        { "partial over the limit is left", { "1234", "56789" }, 8,
            { { HvLineStatus::TooLong, "" }, { HvLineStatus::TooLong, "" } }, 9 },
        { "line of exactly the limit", { "12345678\n" }, 8, { { HvLineStatus::Line, "12345678" } }, 0 },
        { "whole line over the limit is dropped and reading goes on", { "123456789\nYQ\n" }, 8,
            { { HvLineStatus::TooLong, "" }, { HvLineStatus::Line, "YQ" }, { HvLineStatus::NeedMore, "" } }, 0 },
        { "carriage return counts and is kept", { "1234567\r\n1234567\n" }, 7,
            { { HvLineStatus::TooLong, "" }, { HvLineStatus::Line, "1234567" } }, 0 },
        { "white space is not trimmed here", { " YQ\r\n" }, 8, { { HvLineStatus::Line, " YQ\r" } }, 0 },
        { "empty lines", { "\n\n" }, 8,
            { { HvLineStatus::Line, "" }, { HvLineStatus::Line, "" }, { HvLineStatus::NeedMore, "" } }, 0 },
        { "limit 0", { "\nx" }, 0, { { HvLineStatus::Line, "" }, { HvLineStatus::TooLong, "" } }, 1 },
        { "nothing held", {}, 0, { { HvLineStatus::NeedMore, "" } }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HvLineBuffer buffer;
        for (const QByteArray& bytes : c.appends)
            buffer.append(bytes);
        for (const Read& expected : c.reads) {
            // Must be overwritten on each call, also when the status is NeedMore or TooLong.
            QByteArray line = "stale";
            const HvLineStatus status = buffer.takeLine(&line, c.limit);
            EXPECT_STREQ(statusName(status), statusName(expected.status));
            EXPECT_EQ(line, expected.line);
        }
        EXPECT_EQ(buffer.pending(), c.pendingAfter);
    }
}

TEST(MessageLine, DecodesThePayloadAndChecksTheFormatTag)
{
    // "YQ" is the tag with no content and "YXt9" the tag followed by "{}". Padding may be present
    // or absent, and a character outside the alphabet is skipped, so "Y!Q" reads as "YQ". Empty
    // means that not one whole byte was decoded; Untagged means that there were bytes but the
    // first was not the tag.
    const struct
    {
        QByteArray line;
        HvWire::Payload kind;
        QByteArray content;
    } cases[] = {
        { "", HvWire::Payload::Empty, "" },
        { "!!!!", HvWire::Payload::Empty, "" },
        // Length 1 mod 4: the last character makes no whole byte.
        { "Y", HvWire::Payload::Empty, "" },
        { "YQ", HvWire::Payload::Tagged, "" },
        { "YQ==", HvWire::Payload::Tagged, "" },
        { "Y!Q", HvWire::Payload::Tagged, "" },
        { "YXt9", HvWire::Payload::Tagged, "{}" },
        { "YXt9Y", HvWire::Payload::Tagged, "{}" },
        { "YXFpdl8yLjA", HvWire::Payload::Tagged, "qiv_2.0" },
        // The Base64url of a bare JSON text, and bytes in the standard alphabet: no tag.
        { "e30", HvWire::Payload::Untagged, "" },
        { "+/8=", HvWire::Payload::Untagged, "" },
        { "Yg", HvWire::Payload::Untagged, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        QByteArray payload;
        // Must come back empty for a payload that is Empty or Untagged.
        QByteArray content = "stale";
        const HvWire::Payload kind = HvWire::decodeMessageLine(c.line, &payload, &content);
        EXPECT_STREQ(kindName(kind), kindName(c.kind));
        EXPECT_EQ(content, c.content);
        // The payload receives all decoded bytes, tag included, whatever the kind.
        EXPECT_EQ(payload, HvWire::fromBase64Url(c.line));
        // Content starts one byte into the payload, just after the tag. As it points into the
        // payload's own memory, the payload must stay alive and unchanged while the content is
        // read.
        if (!content.isEmpty()) {
            // Parsed in place: the content is not copied out of the payload.
            EXPECT_EQ(content.constData(), payload.constData() + 1);
        }
    }
}

TEST(MessageLine, EncodesTheTagAndTheContentAsOnePayload)
{
    EXPECT_EQ(HvWire::encodeMessageLine(""), QByteArray("YQ"));
    EXPECT_EQ(HvWire::encodeMessageLine("{}"), QByteArray("YXt9"));
    EXPECT_EQ(HvWire::encodeMessageLine(HvWire::kProtocolRevision), QByteArray("YXFpdl8yLjA"));
    // appendMessageLine adds to the text already there, so "kept" must remain in front.
    QByteArray text = "kept";
    HvWire::appendMessageLine(text, "{}");
    EXPECT_EQ(text, QByteArray("keptYXt9"));

    // Every length around the three-byte groups, with every byte value, reads back the same.
    std::mt19937 rng(7);
    // Draws int values because the standard does not allow char as the type of this distribution.
    // The generator's seed is fixed, so a failure comes back with the same bytes.
    std::uniform_int_distribution<int> byte(0, 255);
    // With the tag in front, the payloads are 1 to 40 bytes long, which covers final groups of
    // one, two and three bytes.
    for (int size = 0; size < 40; ++size) {
        QByteArray content;
        for (int i = 0; i < size; ++i)
            content.append(char(byte(rng)));
        const QByteArray line = HvWire::encodeMessageLine(content);
        // The encoder must give the same text as prefixing the tag and encoding the result in two
        // separate steps.
        ASSERT_EQ(line, HvWire::toBase64Url(HvWire::prependFormatTag(content))) << size;
        QByteArray payload;
        QByteArray decoded;
        ASSERT_EQ(HvWire::decodeMessageLine(line, &payload, &decoded), HvWire::Payload::Tagged) << size;
        ASSERT_EQ(decoded, content) << size;
    }
}

TEST(MessageLine, ReadTrimmedAndDecodedAsTheServerDoes)
{
    // " \tYQ \r\n" leaves the buffer as " \tYQ \r", is trimmed to "YQ" and decodes to a tag with
    // no content. A line of white space alone is trimmed to nothing and counts as Empty, not as an
    // error of the reader.
    const struct
    {
        QByteArray stream;
        HvWire::Payload kind;
        QByteArray content;
    } cases[] = {
        { "YXt9\r\n", HvWire::Payload::Tagged, "{}" },
        { " \tYQ \r\n", HvWire::Payload::Tagged, "" },
        { " \t\r\n", HvWire::Payload::Empty, "" },
        { "\n", HvWire::Payload::Empty, "" },
        { "e30\r\n", HvWire::Payload::Untagged, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream.toStdString());
        HvLineBuffer buffer;
        buffer.append(c.stream);
        QByteArray line;
        ASSERT_EQ(buffer.takeLine(&line, 64), HvLineStatus::Line);
        QByteArray payload;
        QByteArray content;
        EXPECT_STREQ(kindName(HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &content)), kindName(c.kind));
        EXPECT_EQ(content, c.content);
    }
}
