#include <gtest/gtest.h>
#include <random>

#include "hvbase64.h"
#include "hvwire.h"

namespace {

struct FramingCase
{
    QByteArray text;
    QByteArray bytes;
    // The text is what the encoder itself writes for the bytes.
    bool canonical;
};

const FramingCase kFramingCases[] = {
    { "", "", true },
    { "YQ", "a", true },
    { "YWI", "ab", true },
    { "YWJj", "abc", true },
    { "YXt9", "a{}", true },
    { "-_8", "\xFB\xFF", true },
    { "YQ==", "a", false },
    { "YWI=", "ab", false },
    { "+/8=", "\xFB\xFF", false },
    { "+/8", "\xFB\xFF", false },
    { "Y Q\r", "a", false },
    { "!!!!", "", false },
    { "Y", "", false },
    { "YXt9Y", "a{}", false },
    { "YQ==YQ", QByteArray::fromHex("610610"), false },
    { QByteArray("\xC3YQ\0", 4), "a", false },
};

// What the server side does: translate to the standard alphabet, pad, and use Qt's decoder.
QByteArray qtReferenceDecode(QByteArray text)
{
    text.replace('-', '+').replace('_', '/');
    // The outer modulo avoids adding four pad characters when the size is already a multiple of 4:
    // size 6 gets 2, size 8 gets 0.
    text.append(QByteArray((4 - text.size() % 4) % 4, '='));
    return QByteArray::fromBase64(text);
}

QByteArray randomBytes(std::mt19937& rng, const QByteArray& pool, int maxLength)
{
    std::uniform_int_distribution<int> length(0, maxLength);
    // The pool must not be empty, or the upper bound would be -1. A byte listed several times in
    // it is drawn proportionally more often.
    std::uniform_int_distribution<int> pick(0, pool.size() - 1);
    QByteArray bytes;
    for (int n = length(rng); n > 0; --n) {
        bytes.append(pool.at(pick(rng)));
    }
    return bytes;
}

QByteArray allBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.append(char(i));
    }
    return bytes;
}

} // namespace

TEST(Base64Url, FramingTable)
{
    for (const FramingCase& c : kFramingCases) {
        SCOPED_TRACE(c.text.toHex().toStdString());
        EXPECT_EQ(HvWire::fromBase64Url(c.text).toHex(), c.bytes.toHex());
        // Other texts only decode, since encoding their bytes would give a different spelling.
        if (c.canonical) {
            EXPECT_EQ(HvWire::toBase64Url(c.bytes), c.text);
            EXPECT_EQ(HvWire::fromBase64Url(c.bytes.toBase64()), c.bytes);
        }
    }
}

TEST(Base64Url, EncoderMatchesQtUrlEncodingWithoutPadding)
{
    std::mt19937 rng(7);
    const QByteArray pool = allBytes();
    for (int round = 0; round < 2000; ++round) {
        const QByteArray bytes = randomBytes(rng, pool, 40);
        const QByteArray text = HvWire::toBase64Url(bytes);
        ASSERT_EQ(text, bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        // Unpadded length is rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
        ASSERT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
        ASSERT_EQ(HvWire::fromBase64Url(text), bytes);
    }
}

TEST(Base64Url, DecoderMatchesQtOnTextWithJunk)
{
    std::mt19937 rng(11);
    const QByteArray pool = QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/")
        + QByteArray("==== !\t\r\n.\x7F\x80\xFF") + QByteArray(1, '\0');
    for (int round = 0; round < 5000; ++round) {
        const QByteArray text = randomBytes(rng, pool, 40);
        ASSERT_EQ(HvWire::fromBase64Url(text), qtReferenceDecode(text)) << text.toHex().toStdString();
    }
}

// BIN parameters keep Qt's own Base64 results byte for byte: padded output, and on input every
// character outside the standard alphabet skipped, the URL-safe ones and pad characters included.
TEST(Base64Standard, MatchesQtBothWaysAndDecodesInPlace)
{
    std::mt19937 rng(13);
    const QByteArray bytePool = allBytes();
    const QByteArray textPool = QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_")
        + QByteArray("==== !\t\r\n.\x7F\x80\xFF") + QByteArray(1, '\0');
    for (int round = 0; round < 5000; ++round) {
        const QByteArray bytes = randomBytes(rng, bytePool, 40);
        // The filler is outside the Base64 alphabet, so any position the encoder leaves unwritten
        // fails the comparison.
        QByteArray text(int(HvBase64::encodedSize(bytes.size(), HvBase64::Form::Standard)), '?');
        HvBase64::encode(bytes.constData(), bytes.size(), text.data(), HvBase64::Form::Standard);
        ASSERT_EQ(text, bytes.toBase64()) << bytes.toHex().toStdString();

        QByteArray junk = randomBytes(rng, textPool, 40);
        // Must be computed before the decode below, which overwrites its own input.
        const QByteArray expected = QByteArray::fromBase64(junk);
        junk.truncate(int(HvBase64::decode(junk.constData(), junk.size(), junk.data(), HvBase64::Form::Standard)));
        ASSERT_EQ(junk.toHex(), expected.toHex());
    }
}

TEST(Base64Url, FormatTagIsPrepended)
{
    EXPECT_EQ(HvWire::prependFormatTag("qiv_2.0"), QByteArray("aqiv_2.0"));
    // An empty input still gets the tag.
    EXPECT_EQ(HvWire::prependFormatTag(""), QByteArray("a"));
}
