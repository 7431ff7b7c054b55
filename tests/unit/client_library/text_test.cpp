/*
 * Checks how HvClientText shows raw bytes: control bytes and backslashes escaped in both forms,
 * UTF-8 left alone.
 */
#include <gtest/gtest.h>

#include "hvclienttext.h"

namespace {

struct Shown
{
    QByteArray bytes;
    const char* escaped;
    const char* quoted;
};

TEST(ClientText, ControlBytesEscapedQuotesOnlyInQuotes)
{
    // The explicit sizes matter: without the 6, the leading zero byte would end the second text at
    // once.
    const Shown cases[] = {
        { QByteArray("a\"\\\t\r\n\x01\x7f", 8), R"(a"\\t\r\n\x01\x7f)", R"("a\"\\\t\r\n\x01\x7f")" },
        { QByteArray("\0x\x1b[2J", 6), R"(\x00x\x1b[2J)", R"("\x00x\x1b[2J")" },
        { "caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\"" },
        { "", "", R"("")" },
    };
    for (const Shown& c : cases) {
        EXPECT_EQ(HvClientText::escaped(c.bytes), QByteArray(c.escaped)) << c.escaped;
        EXPECT_EQ(HvClientText::quoted(c.bytes), QByteArray(c.quoted)) << c.quoted;
    }
}

} // namespace
