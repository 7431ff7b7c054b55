#include <QBuffer>
#include <QList>

#include <gtest/gtest.h>

#include "hvwire.h"

namespace {

// Takes lines until takeLine reports none left. An unfinished line stays in the buffer, so callers
// check pending() as well when nothing may remain.
QList<QByteArray> takeAll(HvLineBuffer* buffer)
{
    QList<QByteArray> lines;
    QByteArray line;
    while (buffer->takeLine(&line)) {
        lines.append(line);
    }
    return lines;
}

} // namespace

TEST(Trim, RemovesAsciiWhiteSpaceAtBothEndsOnly)
{
    // In Latin-1 the bytes 0xA0 and 0x85 count as white space, but they must survive here because
    // only ASCII white space is cut.
    const struct
    {
        QByteArray line;
        QByteArray expected;
    } cases[] = {
        { "YQ\r", "YQ" },
        { " \t\v\fYQ \r\n", "YQ" },
        { "Y Q", "Y Q" },
        { " \r\n", "" },
        { "", "" },
        { "\xA0YQ\x85", "\xA0YQ\x85" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HvWire::trimmed(c.line), c.expected) << c.line.toHex().toStdString();
    }
}

TEST(LineBuffer, JoinsLinesSplitAcrossAppends)
{
    HvLineBuffer buffer;
    buffer.append("ab");
    EXPECT_FALSE(buffer.hasLine());
    buffer.append("c\nde");
    buffer.append("f\n\n");
    // The buffer has received "abc\ndef\n\n" in three pieces. The second of the two adjoining line
    // feeds ends an empty line, which is handed out like the others.
    EXPECT_EQ(takeAll(&buffer), (QList<QByteArray> { "abc", "def", "" }));
    EXPECT_EQ(buffer.pending(), 0);
}

TEST(LineBuffer, LeavesCarriageReturnForTrimming)
{
    HvLineBuffer buffer;
    buffer.append("YQ\r\n");
    QByteArray line;
    ASSERT_TRUE(buffer.takeLine(&line));
    EXPECT_EQ(line, QByteArray("YQ\r"));
    EXPECT_EQ(HvWire::trimmed(line), QByteArray("YQ"));
}

TEST(LineBuffer, NoCompleteLineConsumesNothing)
{
    HvLineBuffer buffer;
    // The old text shows that a failed take empties the output instead of leaving the previous
    // line in it.
    QByteArray line = "stale";
    EXPECT_FALSE(buffer.takeLine(&line));
    EXPECT_TRUE(line.isEmpty());
    buffer.append("partial");
    EXPECT_FALSE(buffer.takeLine(&line));
    EXPECT_EQ(buffer.pending(), 7);
    buffer.append("\n");
    ASSERT_TRUE(buffer.takeLine(&line));
    EXPECT_EQ(line, QByteArray("partial"));
}

TEST(LineBuffer, PartialLineLength)
{
    HvLineBuffer buffer;
    EXPECT_EQ(buffer.partialLineLength(), 0);
    buffer.append("abc");
    EXPECT_EQ(buffer.partialLineLength(), 3);
    buffer.append("\nde");
    // Five bytes follow the first three, but only "de" after the last line feed counts: the
    // finished line "abc" is not part of the partial length.
    EXPECT_EQ(buffer.partialLineLength(), 2);
    EXPECT_TRUE(buffer.hasLine());
    // Asked again after hasLine(), since looking for a line end must not change the answer.
    EXPECT_EQ(buffer.partialLineLength(), 2);
    buffer.append("\n");
    EXPECT_EQ(buffer.partialLineLength(), 0);
    EXPECT_EQ(takeAll(&buffer), (QList<QByteArray> { "abc", "de" }));
    buffer.append("xyz");
    EXPECT_EQ(buffer.partialLineLength(), 3);
    buffer.clear();
    EXPECT_EQ(buffer.pending(), 0);
    EXPECT_EQ(buffer.partialLineLength(), 0);
}

TEST(LineBuffer, ManyLinesInOddChunksInterleavedWithTakes)
{
    QByteArray stream;
    const int lineCount = 20000;
    for (int i = 0; i < lineCount; ++i) {
        stream += "line" + QByteArray::number(i) + '\n';
    }
    HvLineBuffer buffer;
    QList<QByteArray> lines;
    // Lines are 6 to 10 bytes long with their line feed, so steps of 7 put the cuts at shifting
    // places, and some chunks hold more than one line end. Only one line is taken per append, so
    // finished lines can still be waiting when more bytes arrive.
    for (int offset = 0; offset < stream.size(); offset += 7) {
        buffer.append(stream.constData() + offset, qMin(7, stream.size() - offset));
        QByteArray line;
        if (buffer.takeLine(&line)) {
            lines.append(line);
        }
    }
    lines += takeAll(&buffer);
    ASSERT_EQ(lines.size(), lineCount);
    for (int i = 0; i < lineCount; ++i) {
        ASSERT_EQ(lines.at(i), "line" + QByteArray::number(i));
    }
}

// The last line held is handed out as the buffer itself; what follows must still join, whether it
// is appended or read from a device, whatever the chunks' boundaries.
TEST(LineBuffer, LinesJoinAcrossAppendsAndDeviceReadsOfEverySize)
{
    QByteArray stream;
    for (int i = 0; i < 300; ++i) {
        // Gives lines of 1 to 19 bytes before the line feed, so they fall below, on and above the
        // smaller chunk sizes.
        stream += QByteArray(i % 17, 'x') + QByteArray::number(i) + '\n';
    }
    for (int chunkSize : { 1, 2, 5, 16, 64, 1000, int(stream.size()) }) {
        SCOPED_TRACE(chunkSize);
        HvLineBuffer buffer;
        QList<QByteArray> chunks;
        QList<QByteArray> lines;
        for (int offset = 0; offset < stream.size(); offset += chunkSize) {
            chunks.append(stream.mid(offset, chunkSize));
            QBuffer device(&chunks.last());
            device.open(QIODevice::ReadOnly);
            // Odd chunks are appended and even ones read from the device, so a line can begin by
            // one way in and end by the other.
            if (chunks.size() % 2 == 0) {
                buffer.appendFrom(device);
            } else {
                buffer.append(chunks.last());
            }
            QByteArray line;
            while (buffer.takeLine(&line)) {
                lines.append(line + '\n');
            }
        }
        EXPECT_EQ(lines.join(), stream);
        // The chunks are kept to show that joining lines in the buffer never writes into the
        // caller's byte arrays.
        EXPECT_EQ(chunks.join(), stream);
        EXPECT_EQ(buffer.pending(), 0);
    }
}
