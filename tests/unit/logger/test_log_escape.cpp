/*
 * Checks that hvLogEscaped turns control bytes into visible escapes, so that text from outside
 * cannot start a new log line, and leaves other bytes as they are. A table covers typical texts, a
 * sweep covers each byte value at each position, and the last test checks that unchanged text
 * shares its buffer.
 */
#include <QByteArray>

#include <gtest/gtest.h>

#include "hvlogescape.h"

namespace {
// Takes the size explicitly because a text may hold a zero byte, at which the plain conversion
// from a C string would stop.
QByteArray bytes(const char* text, int size)
{
    return QByteArray(text, size);
}
} // namespace

TEST(HvLogEscaped, ControlBytesAreEscapedAndEverythingElseIsKept)
{
    struct Case
    {
        const char* label;
        QByteArray in;
        QByteArray out;
    };
    const Case cases[] = {
        { "empty", "", "" },
        { "compact JSON with its own escapes", R"({"a":"x\/y\"z\\n\u0001","b":[1,-2.5e3,null]})",
            R"({"a":"x\/y\"z\\n\u0001","b":[1,-2.5e3,null]})" },
        { "UTF-8 and other bytes from 0x80 up", "gr\xc3\xbc\xc3\x9f \x80\xff", "gr\xc3\xbc\xc3\x9f \x80\xff" },
        { "line ends and tab", "a\nb\r\nc\td", R"(a\nb\r\nc\td)" },
        { "other control bytes in lower-case hex", bytes("\0\x01\x0b\x0c\x1b\x1f", 6), R"(\x00\x01\x0b\x0c\x1b\x1f)" },
        { "the bounds of the control range", "\x1f\x20~\x7f\x80", "\\x1f ~\\x7f\x80" },
        { "a forged entry after a line end stays on the line", "{}\n2024-01-31 23:59:59+0100 ERROR forged\n",
            R"({}\n2024-01-31 23:59:59+0100 ERROR forged\n)" },
        { "only control bytes", "\n\n\n", R"(\n\n\n)" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hvLogEscaped(c.in), c.out) << c.label;
    }
}

// The scan takes eight bytes at a time: every byte value must be found at every place of a word
// and of the tail after the last whole word.
TEST(HvLogEscaped, EveryByteValueAtEveryPlaceOfAWordAndTheTail)
{
    // Two words of eight bytes and a tail of three.
    constexpr int kSize = 19;
    for (int value = 0; value < 256; ++value) {
        const bool control = value < 0x20 || value == 0x7F;
        for (int at = 0; at < kSize; ++at) {
            QByteArray in(kSize, 'a');
            in[at] = static_cast<char>(value);
            const QByteArray out = hvLogEscaped(in);
            if (!control) {
                ASSERT_EQ(out, in) << "byte " << value << " at " << at;
                continue;
            }
            ASSERT_EQ(out.left(at), in.left(at)) << "byte " << value << " at " << at;
            ASSERT_EQ(out.at(at), '\\') << "byte " << value << " at " << at;
            ASSERT_EQ(out.right(kSize - at - 1), in.right(kSize - at - 1)) << "byte " << value << " at " << at;
            // The other 18 bytes are unchanged, so the rest of the output is the escape: a line
            // end gives 20 bytes and 20 - 19 + 1 = 2, while 0x01 gives 22 bytes and 4.
            const int escapeSize = out.size() - kSize + 1;
            ASSERT_EQ(escapeSize, value == '\n' || value == '\r' || value == '\t' ? 2 : 4)
                << "byte " << value << " at " << at;
        }
    }
}

TEST(HvLogEscaped, TextWithNothingToEscapeIsNotCopied)
{
    const QByteArray json = R"({"type":"REQ","id":7,"name":"echo","params":{}})";
    // Compares addresses, not contents: a copy would hold equal text in another buffer. constData
    // is used because it does not detach a shared QByteArray.
    EXPECT_EQ(hvLogEscaped(json).constData(), json.constData());
}
