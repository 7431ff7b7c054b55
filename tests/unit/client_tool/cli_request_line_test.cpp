/*
 * Checks how a line of text becomes a request. splitWords cuts a line into words; parseRequestLine
 * skips a line, refuses it with a reason or builds a REQ, either from a name with key=kind:value
 * words or from a JSON object. makeCliRequest is tested with parameters that parseParams has
 * collected, and unreadableParams with requests already built from a line.
 */
#include <gtest/gtest.h>

#include "clirequest.h"
#include "cliwords.h"

namespace {

struct WordsCase
{
    const char* line;
    QList<QByteArray> words;
};

// Inside single quotes a backslash stays; outside quotes it shields the next character. So 'a\,b'
// and a\\,b both give the word a\,b, whose comma parseParam then takes as part of the text. Pieces
// that touch form one word, and '' is an empty word, while an empty line has none.
const WordsCase kWordsCases[] = {
    { "a b", { "a", "b" } },
    { "  a \t b  ", { "a", "b" } },
    { "", {} },
    { "'a b' c", { "a b", "c" } },
    { "x='1 2'", { "x=1 2" } },
    { "s=str:\"say \\\"hi\\\"\"", { "s=str:say \"hi\"" } },
    { "a\\ b", { "a b" } },
    { "'a\\,b'", { "a\\,b" } },
    { "a\\\\,b", { "a\\,b" } },
    { "''", { "" } },
    { "a'b'\"c\"d", { "abcd" } },
    { "\"it's\"", { "it's" } },
    { "end\\", { "end\\" } },
};

TEST(CliWords, SplitsLikeAShell)
{
    for (const WordsCase& c : kWordsCases) {
        QList<QByteArray> words;
        QByteArray error;
        EXPECT_TRUE(splitWords(c.line, &words, &error)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(CliWords, UnterminatedQuote)
{
    QList<QByteArray> words;
    QByteArray error;
    EXPECT_FALSE(splitWords("a 'b c", &words, &error));
    EXPECT_EQ(error, QByteArray("unterminated ' quote"));
    // The last quote is shielded by its backslash and so does not close the one before b.
    EXPECT_FALSE(splitWords("a \"b\\\"", &words, &error));
    EXPECT_EQ(error, QByteArray("unterminated \" quote"));
}

TEST(CliRequestLine, SkipsEmptyAndCommentLines)
{
    // The carriage return is what a line with a CR LF ending keeps once its line feed is cut.
    for (const char* line : { "", "   ", "\t\r", "# a comment", "  #indented" }) {
        HvMsg request;
        QByteArray error;
        EXPECT_EQ(parseRequestLine(line, 3, &request, &error), CliLine::Skip) << line;
    }
}

struct GoodLine
{
    const char* line;
    const char* json;
};

// The JSON text of the request built from the line, with the default version 3.
const GoodLine kGoodLines[] = {
    { "ping", R"({"id":0,"name":"ping","params":{},"qiv":"2.0","type":"REQ","ver":3})" },
    { "  ping n=i32:5 s=str:'a b' tags=str[]:x,y \r",
        R"({"id":0,"name":"ping","params":{"n":"(I32)5","s":"(STR)a b","tags":["(STR)x","(STR)y"]},)"
        R"("qiv":"2.0","type":"REQ","ver":3})" },
    { "'two words'", R"({"id":0,"name":"two words","params":{},"qiv":"2.0","type":"REQ","ver":3})" },
    { R"({"name":"time"})", R"({"id":0,"name":"time","params":{},"qiv":"2.0","type":"REQ","ver":3})" },
    { R"( {"name":"p","ver":7,"id":9,"params":{"n":"(I32)1","raw":5}} )",
        R"({"id":9,"name":"p","params":{"n":"(I32)1","raw":5},"qiv":"2.0","type":"REQ","ver":7})" },
    { R"({"qiv":"2.0","type":"REQ","name":"p","extra":true})",
        R"({"id":0,"name":"p","params":{},"qiv":"2.0","type":"REQ","ver":3})" },
};

TEST(CliRequestLine, BuildsTheRequest)
{
    // A missing id becomes 0 and a missing ver the default 3, while the 9 and the 7 given in a
    // line are kept. The key extra is dropped, but the parameter raw stays, though its 5 carries
    // no kind.
    for (const GoodLine& c : kGoodLines) {
        HvMsg request;
        QByteArray error;
        EXPECT_EQ(parseRequestLine(c.line, 3, &request, &error), CliLine::Request)
            << c.line << ": " << error.constData();
        EXPECT_EQ(request.toJson(), QByteArray(c.json)) << c.line;
    }
}

struct BadLine
{
    const char* line;
    const char* reason;
};

// A JSON line has to be right as it stands: the ver "3" is not converted to a number, and text
// after the object is refused.
const BadLine kBadLines[] = {
    { "ping n=i32:x", "bad parameter \"n=i32:x\": \"x\" is not an i32 number" },
    { "ping n", "bad parameter \"n\"" },
    { "ping 's=str:x", "unterminated ' quote" },
    { "{\"name\":\"p\"", "not a JSON object" },
    { "{\"name\":\"p\"} trailing", "not a JSON object" },
    { "{bad}", "not a JSON object" },
    { R"({"name":"p","type":"SIG"})", "only a REQ can be sent, not \"SIG\"" },
    { R"({"name":"p","type":1})", "only a REQ can be sent, not 1" },
    { R"({"ver":3})", "not a REQ" },
    { R"({"name":5})", "not a REQ" },
    { R"({"name":"p","ver":"3"})", "not a REQ" },
    { R"({"name":"p","params":[]})", "not a REQ" },
    { R"({"name":"p","qiv":"2.1"})", "not a REQ" },
};

TEST(CliRequestLine, BadLinesSayWhy)
{
    for (const BadLine& c : kBadLines) {
        HvMsg request;
        QByteArray error;
        EXPECT_EQ(parseRequestLine(c.line, 3, &request, &error), CliLine::Bad) << c.line;
        EXPECT_TRUE(error.contains(c.reason)) << c.line << " gave: " << error.constData();
    }
}

TEST(CliRequest, MakesARequestFromParameters)
{
    // Serves just to collect the parameters. They are given as n, b and come out as b, n because
    // the keys are sorted.
    HvMsg holder;
    QByteArray error;
    ASSERT_TRUE(parseParams({ "n=i32:1", "b=bin:ff" }, &holder, &error));
    EXPECT_EQ(makeCliRequest(-4, "x/y", holder.params()).toJson(),
        QByteArray(R"({"id":0,"name":"x\/y","params":{"b":"(BIN)\/w==","n":"(I32)1"},)"
                   R"("qiv":"2.0","type":"REQ","ver":-4})"));
    EXPECT_FALSE(parseParams({ "n=i32:1", "bad" }, &holder, &error));
    EXPECT_TRUE(error.contains("\"bad\"")) << error.constData();
}

// A value that carries no kind reaches the host as one that no reader reads; the tool names it.
struct UnreadableCase
{
    const char* line;
    // In sorted order, not in the order of the line.
    QList<QByteArray> names;
};

// In the second row 5, x and {} carry no kind, XYZ is not a known one, and m mixes two kinds in
// one array, so ok alone is left out. An empty array and an empty string count as readable.
const UnreadableCase kUnreadableCases[] = {
    { R"json({"name":"p","params":{"n":"(I32)5","xs":["(I64)1","(I64)2"],"e":[],"s":"(STR)","b":"(BIN)AA=="}})json",
        {} },
    { R"json({"name":"p","params":{"n":5,"s":"x","u":"(XYZ)1","o":{},"m":["(I32)1","(STR)x"],"ok":"(I32)1"}})json",
        { "m", "n", "o", "s", "u" } },
    { "p n=i32:5 tags=str[]:a,b", {} },
};

TEST(CliRequestLine, NamesTheParametersNoHostCanRead)
{
    for (const UnreadableCase& c : kUnreadableCases) {
        HvMsg request;
        QByteArray error;
        // Unreadable parameters do not make a line bad; they are found afterwards, in the accepted
        // request.
        ASSERT_EQ(parseRequestLine(c.line, 3, &request, &error), CliLine::Request) << c.line;
        EXPECT_EQ(unreadableParams(request), c.names) << c.line;
    }
}

} // namespace
