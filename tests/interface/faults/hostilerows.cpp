/*
 * Builds the tables of byte sequences that a client sends to the server, each with the outcome
 * expected of it, one table for each of the three handshake lines and one for the connected link.
 * Nothing is sent or checked here: the functions only return rows by value. Payloads pass through
 * small helpers that nest: srq(), req() and the builders on top of them put braces around JSON
 * members, tagged() puts the format tag in front, and line() encodes the whole and ends the line.
 * A row that has to be wrong at one of these layers enters at a lower helper or spells out its raw
 * bytes. Most rows differ from a valid line in one respect, so the expected outcome can be traced
 * to that difference.
 */
#include "hostilerows.h"

#include "hvwire.h"

namespace faults {

namespace {

// Taking the array by reference keeps its length, so NUL bytes inside the literal survive; a
// conversion from a plain char pointer would stop at the first one. N counts the terminator, which
// is left out: bytes("\0\0\0\0\n") has N = 6 and gives 5 bytes. Pass only string literals, because
// the last element is dropped whatever it holds.
template <int N> QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

// The encoded text holds no line feed, so the one added here is the only line end, even when the
// payload has a line feed of its own, as in NameRawLineFeed. Junk passed through here therefore
// arrives as one well-formed line with a bad payload, while junk put into a row directly tests the
// raw line.
QByteArray line(const QByteArray& payload)
{
    return HvWire::toBase64Url(payload) + '\n';
}

// The tag goes in front before the encoding, so it is part of the encoded payload. Rows that need
// the tag left out, changed or alone call line() themselves, for example line("b{" + kReq + "}").
QByteArray tagged(const QByteArray& json)
{
    return line(HvWire::prependFormatTag(json));
}

// A line whose leading spaces (trimmed by the server, counted by the limit) make it `size` bytes.
QByteArray paddedTo(const QByteArray& lineWithEnd, int size)
{
    // The last byte is taken to be the line feed and is dropped without a look, so the argument
    // must not be empty. The result has no line end: callers append one or send it as a chunk of
    // its own, and `size` does not count it.
    const QByteArray content = lineWithEnd.chopped(1);
    // With "qiv_YQ\n" and a size of 8192, the content is 6 bytes and 8186 spaces go in front.
    // Content already longer than `size` gets no spaces and comes back at its own length, so the
    // limit rows depend on their valid line being shorter than the limit.
    return QByteArray(size - content.size(), ' ') + content;
}

// Deterministic bytes of every value but the line feed.
QByteArray junk(int size)
{
    QByteArray data;
    // The fixed seed makes each call start the same sequence, so a failing row can be repeated
    // exactly, and junk(100) is the beginning of junk(300). The state is unsigned because its
    // multiplication is meant to wrap, which would be undefined for a signed type.
    unsigned state = 7;
    while (data.size() < size) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, the lowest eight after 256
        // steps, so the byte is taken from bits 16 to 23. From the seed 7 the first state is
        // 3429651764; shifted it is 52332, whose low byte is 108, the letter l.
        const char c = char(state >> 16);
        // A line feed inside the junk would split it into two lines and change what a raw row
        // tests. The loop counts the bytes kept, not the steps, so a skipped value does not
        // shorten the result. NUL and carriage return are not filtered.
        if (c != '\n')
            data.append(c);
    }
    return data;
}

// nested(2) gives "[[]]", which is valid JSON at any depth above zero. The rows use 1500, which is
// 3000 bytes and roughly 4100 to 4200 once encoded with the rest of the message, so they stay
// under the line limit and are refused for depth, not length. A depth much beyond 3000 would cross
// the limit and test something else.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// A complete object with its braces, unlike kReq, and the valid message that the third-line rows
// vary. Like kReq it is constructed at program start, so the row functions must not be called from
// a static initialiser in another source file, which may run before these constants exist.
const QByteArray kSrq = R"({"id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0})";

// The members come without the outer braces and with their own commas. Nothing is added or
// checked, not even the type, so a row can leave out a key, repeat it or give it a wrong value.
// req() produces the same bytes for the same members.
QByteArray srq(const QByteArray& members)
{
    return tagged("{" + members + "}");
}

// The argument is pasted in as raw JSON, so it need not be an array: VersionScalar passes a bare
// string. With ["(I32)1"] the result equals tagged(kSrq), which makes the version value the only
// difference in the rows built here.
QByteArray srqWithVersions(const QByteArray& versions)
{
    return srq(R"("id":1,"name":"version","params":{"version":)" + versions + R"(},"qiv":"2.0","type":"SRQ","ver":0)");
}

QByteArray req(const QByteArray& members)
{
    return tagged("{" + members + "}");
}

// Only the members, without braces, so that rows can put a wrong tag or a byte order mark before
// the opening brace, or text after the closing one.
const QByteArray kReq = R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)";

// The argument is raw JSON of any kind. Tagged values such as "(I32)" contain the two characters
// that end a plain raw string literal, so a literal with an empty tagged value needs a delimiter,
// as the x in OddParams. Keep the length in mind too: LargeParam's 5000 characters make about 5080
// bytes and about 6780 encoded, still under 8192.
QByteArray reqWithParams(const QByteArray& params)
{
    return req(R"("id":5,"name":"hostile","params":)" + params + R"(,"qiv":"2.0","type":"REQ","ver":1)");
}

// The comma is added only when there are further members: typed("ALI", "") gives
// {"qiv":"2.0","type":"ALI"}, and an unconditional comma would turn the keep-alive rows into
// broken JSON. Members should not repeat qiv or type, since the last duplicate is expected to win.
QByteArray typed(const char* type, const QByteArray& members)
{
    return req(R"("qiv":"2.0","type":")" + QByteArray(type) + "\"" + (members.isEmpty() ? "" : "," + members));
}

} // namespace

std::vector<HostileRow> firstLineRows()
{
    // In this line the prefix stays as plain text and only the tag is encoded: YQ is base64 for
    // the single letter a. The near misses follow from that: Yg decodes to b, and YWE to aa.
    const QByteArray valid = "qiv_YQ\n";
    // An empty line is refused here, while the later phases wait after one. The accepted rows
    // record what is tolerated: padding, blanks around the line, and a NUL or tab inside the
    // encoded tag, which the decoding is expected to skip. Only a line feed ends a line, so a lone
    // carriage return leaves it incomplete. AtTheLimit sends exactly 8192 bytes before its line
    // feed, which shows that the line end does not count towards the limit.
    return {
        { "EmptyLine", { "\n" }, Outcome::Refused },
        { "CrLfOnly", { "\r\n" }, Outcome::Refused },
        { "Spaces", { "   \n" }, Outcome::Refused },
        { "PrefixWithoutTag", { "qiv_\n" }, Outcome::Refused },
        { "PrefixCut", { "qiv\n" }, Outcome::Refused },
        { "PrefixUpperCase", { "QIV_YQ\n" }, Outcome::Refused },
        { "TagTwice", { "qiv_YWE\n" }, Outcome::Refused },
        { "OtherTag", { "qiv_Yg\n" }, Outcome::Refused },
        { "TagLowerCase", { "qiv_yq\n" }, Outcome::Refused },
        { "TagUnencoded", { "qiv_a\n" }, Outcome::Refused },
        { "StandardAlphabetJunk", { "qiv_+/+/\n" }, Outcome::Refused },
        { "HighBytesAfterPrefix", { "qiv_\xc3\xbf\xc3\xbf\n" }, Outcome::Refused },
        { "NulBytes", { bytes("\0\0\0\0\n") }, Outcome::Refused },
        { "BinaryJunk", { junk(300) + '\n' }, Outcome::Refused },
        { "SecondExchangeFirst", { line("aqiv_2.0") }, Outcome::Refused },
        { "VersionRequestFirst", { tagged(kSrq) }, Outcome::Refused },
        { "JsonFirst", { "{\"qiv\":\"2.0\"}\n" }, Outcome::Refused },
        { "HttpRequest", { "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" }, Outcome::Refused },
        { "LongJunkAfterPrefix", { "qiv_" + QByteArray(4000, 'A') + '\n' }, Outcome::Refused },
        { "ValidThenJunkLine", { valid + junk(100) + '\n' }, Outcome::Refused },
        { "OverTheLimitInPieces", { "qiv_" + QByteArray(kHostileLineLimit, 'Y'), "\n" }, Outcome::Refused },
        { "PaddedTag", { "qiv_YQ==\n" }, Outcome::Accepted },
        { "CrLfEnd", { "qiv_YQ\r\n" }, Outcome::Accepted },
        { "LeadingAndTrailingBlanks", { " \t qiv_YQ \t\r\n" }, Outcome::Accepted },
        { "NulInsideTheTag", { bytes("qiv_Y\0Q\n") }, Outcome::Accepted },
        { "TabInsideTheTag", { "qiv_Y\tQ\n" }, Outcome::Accepted },
        { "InThreePieces", { "qi", "v_Y", "Q\n" }, Outcome::Accepted },
        { "AtTheLimit", { paddedTo(valid, kHostileLineLimit), "\n" }, Outcome::Accepted },
        { "NoLineEnd", { "qiv_YQ" }, Outcome::Incomplete },
        { "CrOnlyEnd", { "qiv_YQ\r" }, Outcome::Incomplete },
    };
}

// These bytes follow a first line that was already accepted. A line that decodes to nothing counts
// as empty and is waited out, which is why "!!!!" and lone high bytes wait here, while text that
// decodes to some wrong payload is refused.
std::vector<HostileRow> secondLineRows()
{
    const QByteArray valid = line("aqiv_2.0");
    // The payload must match exactly: a trailing space or NUL inside the encoding is refused,
    // while blanks outside it are trimmed. InPieces cuts the valid line after 3 bytes, and the
    // chunks joined give the same line again.
    return {
        { "Unencoded", { "aqiv_2.0\n" }, Outcome::Refused },
        { "WithoutTag", { line("qiv_2.0") }, Outcome::Refused },
        { "OtherTag", { line("bqiv_2.0") }, Outcome::Refused },
        { "TagAlone", { line("a") }, Outcome::Refused },
        { "OtherRevision", { line("aqiv_2.1") }, Outcome::Refused },
        { "RevisionUpperCase", { line("aQIV_2.0") }, Outcome::Refused },
        { "TrailingSpaceInPayload", { line("aqiv_2.0 ") }, Outcome::Refused },
        { "TrailingNulInPayload", { line(bytes("aqiv_2.0\0")) }, Outcome::Refused },
        { "RevisionTwice", { line("aqiv_2.0qiv_2.0") }, Outcome::Refused },
        { "FirstLineAgain", { "qiv_YQ\n" }, Outcome::Refused },
        { "VersionRequestInstead", { tagged(kSrq) }, Outcome::Refused },
        { "BinaryJunk", { line(junk(64)) }, Outcome::Refused },
        { "OverTheLimitInPieces", { QByteArray(kHostileLineLimit + 1, 'Y'), "\n" }, Outcome::Refused },
        { "EmptyLine", { "\n" }, Outcome::Waits },
        { "BlanksOnly", { "  \t \r\n" }, Outcome::Waits },
        { "OutsideTheAlphabet", { "!!!!\n" }, Outcome::Waits },
        { "NulBytes", { bytes("\0\0\n") }, Outcome::Waits },
        { "HighBytesOnly", { "\xc3\xbf\xe2\x82\xac\n" }, Outcome::Waits },
        { "StandardAlphabetPadded", { HvWire::prependFormatTag("qiv_2.0").toBase64() + '\n' }, Outcome::Accepted },
        { "CrLfEnd", { valid.chopped(1) + "\r\n" }, Outcome::Accepted },
        { "InPieces", { valid.left(3), valid.mid(3) }, Outcome::Accepted },
        { "AtTheLimit", { paddedTo(valid, kHostileLineLimit), "\n" }, Outcome::Accepted },
        { "NoLineEnd", { valid.chopped(1) }, Outcome::Incomplete },
        { "CrOnlyEnd", { valid.chopped(1) + '\r' }, Outcome::Incomplete },
    };
}

std::vector<HostileRow> thirdLineRows()
{
    const QByteArray valid = tagged(kSrq);
    QByteArray manyVersions = "[";
    // Gives ["(I32)1","(I32)2", and so on up to "(I32)400"], with no comma before the first item.
    // The list is 4293 bytes, about 5800 encoded with its message, so it fits in the line limit.
    // The row is accepted because version 1 is among the items; VersionNotOffered, with only 2, is
    // refused.
    for (int i = 0; i < 400; ++i)
        manyVersions += (i ? ",\"(I32)" : "\"(I32)") + QByteArray::number(i + 1) + "\"";
    manyVersions += "]";
    // VersionBeyondInt32 uses 4294967297, which is 2^32 + 1 and would become the valid version 1
    // if it were cut to 32 bits, so its refusal proves a range check. An id of 1e300 is accepted
    // because it is still a finite number, while 1e999 overflows to infinity and is refused. Of
    // duplicate keys the last one counts, so the two duplicate rows use the same names in opposite
    // order and have opposite outcomes.
    return {
        { "WithoutTag", { line(kSrq) }, Outcome::Refused },
        { "TagAlone", { line("a") }, Outcome::Refused },
        { "BrokenJson", { tagged("{\"id\":1,") }, Outcome::Refused },
        { "JsonArray", { tagged("[]") }, Outcome::Refused },
        { "JsonString", { tagged("\"SRQ\"") }, Outcome::Refused },
        { "EmptyObject", { tagged("{}") }, Outcome::Refused },
        { "NulBeforeJson", { line(HvWire::prependFormatTag(bytes("\0") + kSrq)) }, Outcome::Refused },
        { "ByteOrderMark", { line(HvWire::prependFormatTag("\xef\xbb\xbf" + kSrq)) }, Outcome::Refused },
        { "WithoutQiv", { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "OtherQiv",
            { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.1","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "QivAsNumber",
            { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":2.0,"type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "TypeLowerCase",
            { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"srq","ver":0)") },
            Outcome::Refused },
        { "TypeRequest",
            { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"REQ","ver":0)") },
            Outcome::Refused },
        { "TypeKeepAlive", { tagged(R"({"qiv":"2.0","type":"ALI"})") }, Outcome::Refused },
        { "TypeServiceResponse",
            { srq(
                R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","req_id":1,"type":"SRS","ver":0)") },
            Outcome::Refused },
        { "NameCapitalised",
            { srq(R"("id":1,"name":"Version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "NameEmpty", { srq(R"("id":1,"name":"","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "NameInvalidUtf8",
            { srq("\"id\":1,\"name\":\"\xff\xfe\",\"params\":{\"version\":[\"(I32)1\"]},\"qiv\":\"2.0\",\"type\":"
                  "\"SRQ\",\"ver\":0") },
            Outcome::Refused },
        { "NameRawControlCharacter",
            { srq("\"id\":1,\"name\":\"vers\x01ion\",\"params\":{\"version\":[\"(I32)1\"]},\"qiv\":\"2.0\",\"type\":"
                  "\"SRQ\",\"ver\":0") },
            Outcome::Refused },
        { "WithoutParams", { srq(R"("id":1,"name":"version","qiv":"2.0","type":"SRQ","ver":0)") }, Outcome::Refused },
        { "ParamsArray", { srq(R"("id":1,"name":"version","params":[],"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "VersionScalar", { srqWithVersions(R"("(I32)1")") }, Outcome::Refused },
        { "VersionItemText", { srqWithVersions(R"(["(STR)1"])") }, Outcome::Refused },
        { "VersionItemNumber", { srqWithVersions("[1]") }, Outcome::Refused },
        { "VersionItemNested", { srqWithVersions(R"([["(I32)1"]])") }, Outcome::Refused },
        { "VersionsEmpty", { srqWithVersions("[]") }, Outcome::Refused },
        { "VersionNotOffered", { srqWithVersions(R"(["(I32)2"])") }, Outcome::Refused },
        { "VersionBeyondInt32", { srqWithVersions(R"(["(I32)4294967297"])") }, Outcome::Refused },
        { "VersionNegative", { srqWithVersions(R"(["(I32)-1"])") }, Outcome::Refused },
        { "WithoutId", { srq(R"("name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "IdText",
            { srq(R"("id":"1","name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "IdInfinite",
            { srq(R"("id":1e999,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "WithoutVer", { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ")") },
            Outcome::Refused },
        { "DeeplyNested",
            { srq(R"("id":1,"name":"version","params":{"version":["(I32)1"],"deep":)" + nested(1500)
                + R"(},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "LastDuplicateNameWrong",
            { srq(
                R"("id":1,"name":"version","name":"x","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Refused },
        { "OverTheLimitInPieces", { QByteArray(kHostileLineLimit + 1, 'Y'), "\n" }, Outcome::Refused },
        { "EmptyLine", { "\n" }, Outcome::Waits },
        { "OutsideTheAlphabet", { "!!!!\n" }, Outcome::Waits },
        { "NulBytes", { bytes("\0\0\0\n") }, Outcome::Waits },
        { "IdHuge",
            { srq(R"("id":1e300,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Accepted },
        { "IdHugeNegative",
            { srq(R"("id":-1e300,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Accepted },
        { "NameEndsAtEscapedNul",
            { srq(
                R"("id":1,"name":"version\u0000x","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Accepted },
        { "LastDuplicateNameRight",
            { srq(
                R"("id":1,"name":"x","name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Accepted },
        { "VersionOfferedTwice", { srqWithVersions(R"(["(I32)1","(I32)1"])") }, Outcome::Accepted },
        { "ManyVersions", { srqWithVersions(manyVersions) }, Outcome::Accepted },
        { "UnknownKeys",
            { srq(
                R"("extra":{"a":[1,2,null]},"id":1,"name":"version","params":{"version":["(I32)1"]},"qiv":"2.0","type":"SRQ","ver":0)") },
            Outcome::Accepted },
        { "TrailingTextAfterJson", { tagged(kSrq + " trailing }{ text") }, Outcome::Accepted },
        { "LeadingWhitespaceInJson", { tagged(" \n\t" + kSrq) }, Outcome::Accepted },
        { "StandardAlphabetPadded", { HvWire::prependFormatTag(kSrq).toBase64() + '\n' }, Outcome::Accepted },
        { "InThreePieces", { valid.left(10), valid.mid(10, 20), valid.mid(30) }, Outcome::Accepted },
        { "AtTheLimit", { paddedTo(valid, kHostileLineLimit), "\n" }, Outcome::Accepted },
        { "NoLineEnd", { valid.chopped(1) }, Outcome::Incomplete },
        { "CrOnlyEnd", { valid.chopped(1) + '\r' }, Outcome::Incomplete },
    };
}

// Rows for a link whose handshake is complete. The optional fourth value is the number of requests
// expected to reach the host, and it is independent of the outcome: ValidThenJunkLine is refused
// but still has 1, because the request before the bad line was complete. Rows without the value
// expect 0.
std::vector<HostileRow> connectedRows()
{
    const QByteArray valid = req(kReq);
    // The version must be the agreed 1: 4294967297 and -4294967295 would both wrap to 1 in 32 bits
    // and are refused, while 1.5 and 1e0 are accepted. Names are free here, so invalid UTF-8 and
    // escaped control characters pass, but raw control characters break the JSON. ZeroBytes sends
    // 40 letters A, which decode to 30 zero bytes, so unlike "!!!!" the line has a payload and is
    // refused. The limit rows go from 8192 bytes, accepted, to 8193 and 32768, refused.
    return {
        { "WithoutTag", { line("{" + kReq + "}") }, Outcome::Refused },
        { "OtherTag", { line("b{" + kReq + "}") }, Outcome::Refused },
        { "TagAlone", { line("a") }, Outcome::Refused },
        { "BrokenJson", { tagged("{\"id\":5,\"name\":") }, Outcome::Refused },
        { "JsonArray", { tagged("[1,2]") }, Outcome::Refused },
        { "JsonNull", { tagged("null") }, Outcome::Refused },
        { "JsonNumber", { tagged("42") }, Outcome::Refused },
        { "EmptyObject", { tagged("{}") }, Outcome::Refused },
        { "ByteOrderMark", { line(HvWire::prependFormatTag("\xef\xbb\xbf{" + kReq + "}")) }, Outcome::Refused },
        { "ZeroBytes", { QByteArray(40, 'A') + '\n' }, Outcome::Refused },
        { "HttpRequest", { "GET / HTTP/1.1\r\n" }, Outcome::Refused },
        { "FirstHandshakeLineAgain", { "qiv_YQ\n" }, Outcome::Refused },
        { "BinaryJunk", { line(junk(200)) }, Outcome::Refused },
        { "WithoutQiv", { req(R"("id":5,"name":"hostile","type":"REQ","ver":1)") }, Outcome::Refused },
        { "OtherQiv", { req(R"("id":5,"name":"hostile","qiv":"3.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "UnknownType", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"XYZ","ver":1)") }, Outcome::Refused },
        { "TypeLowerCase", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"req","ver":1)") }, Outcome::Refused },
        { "TypeAsNumber", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":1,"ver":1)") }, Outcome::Refused },
        { "Response", { typed("RES", R"("id":5,"name":"hostile","req_id":2,"ver":1)") }, Outcome::Refused },
        { "Signal", { typed("SIG", R"("name":"hostile","ver":1)") }, Outcome::Refused },
        { "Information", { typed("INF", R"("name":"hostile","ver":1)") }, Outcome::Refused },
        { "LinkNotice", { typed("LNK", R"("ver":1)") }, Outcome::Refused },
        { "BreakNotice", { typed("BRK", R"("ver":1)") }, Outcome::Refused },
        { "AckWithoutReqId", { typed("ACK", R"("id":0,"name":"hostile","ver":1)") }, Outcome::Refused },
        { "AckErrorCodeText", { typed("ACK", R"("err_code":"0","id":0,"name":"x","req_id":2,"ver":1)") },
            Outcome::Refused },
        { "AckErrorTextNumber", { typed("ACK", R"("err_text":7,"id":0,"name":"x","req_id":2,"ver":1)") },
            Outcome::Refused },
        { "OtherVersion", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":2)") }, Outcome::Refused },
        { "VersionZero", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":0)") }, Outcome::Refused },
        { "VersionWrapsToOne", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":4294967297)") },
            Outcome::Refused },
        { "VersionWrapsNegative", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":-4294967295)") },
            Outcome::Refused },
        { "VersionText", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":"1")") }, Outcome::Refused },
        { "VersionInfinite", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":1e999)") },
            Outcome::Refused },
        { "WithoutId", { req(R"("name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "IdText", { req(R"("id":"5","name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "IdNull", { req(R"("id":null,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "IdInfinite", { req(R"("id":-1e999,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "WithoutName", { req(R"("id":5,"qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "NameNumber", { req(R"("id":5,"name":7,"qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "NameRawNul", { req(bytes("\"id\":5,\"name\":\"ho\0stile\",\"qiv\":\"2.0\",\"type\":\"REQ\",\"ver\":1")) },
            Outcome::Refused },
        { "NameRawLineFeed", { req("\"id\":5,\"name\":\"ho\nstile\",\"qiv\":\"2.0\",\"type\":\"REQ\",\"ver\":1") },
            Outcome::Refused },
        { "NameBadEscape", { req(R"("id":5,"name":"ho\qstile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Refused },
        { "NameBrokenSurrogate", { req(R"("id":5,"name":"\ud800","qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Refused },
        { "ParamsArray", { reqWithParams("[]") }, Outcome::Refused },
        { "ParamsText", { reqWithParams("\"(I32)1\"") }, Outcome::Refused },
        { "DeeplyNestedParams", { reqWithParams("{\"deep\":" + nested(1500) + "}") }, Outcome::Refused },
        { "UnterminatedString", { req(R"("id":5,"name":"hostile,"qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Refused },
        { "ValidThenJunkLine", { valid + line(junk(50)) }, Outcome::Refused, 1 },
        { "ValidThenWrongVersion", { valid + req(R"("id":7,"name":"hostile","qiv":"2.0","type":"REQ","ver":9)") },
            Outcome::Refused, 1 },
        { "OverTheLimitInPieces", { paddedTo(valid, kHostileLineLimit + 1), "\n" }, Outcome::Refused },
        { "OverTheLimitInOneWrite", { paddedTo(valid, kHostileLineLimit + 1) + '\n' }, Outcome::Refused },
        { "FarOverTheLimitInOneWrite", { paddedTo(valid, 4 * kHostileLineLimit) + '\n' }, Outcome::Refused },
        { "EmptyLine", { "\n" }, Outcome::Waits },
        { "BlanksOnly", { " \t\r\n" }, Outcome::Waits },
        { "OutsideTheAlphabet", { "!!!!\n" }, Outcome::Waits },
        { "NulBytes", { bytes("\0\0\0\0\n") }, Outcome::Waits },
        { "HighBytesOnly", { "\xc3\xbf\xc3\xbf\n" }, Outcome::Waits },
        { "KeepAlive", { typed("ALI", "") }, Outcome::Waits },
        { "KeepAliveWithExtraKeys", { typed("ALI", R"("id":"x","params":7)") }, Outcome::Waits },
        { "VersionRequestAgain", { tagged(kSrq) }, Outcome::Waits },
        { "ServiceResponse", { typed("SRS", R"("id":1,"name":"version","req_id":1,"ver":0)") }, Outcome::Waits },
        { "ServiceSignal", { typed("SSI", R"("name":"x","ver":1)") }, Outcome::Waits },
        { "AckOfNothingSent", { typed("ACK", R"("id":0,"name":"x","req_id":12345,"ver":1)") }, Outcome::Waits },
        { "AckOfOtherVersion", { typed("ACK", R"("id":0,"name":"x","req_id":2,"ver":99)") }, Outcome::Waits },
        { "ManyKeepAlives", { typed("ALI", "").repeated(50) }, Outcome::Waits },
        { "IdHuge", { req(R"("id":1e300,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Accepted, 1 },
        { "IdHugeNegative", { req(R"("id":-1e300,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Accepted, 1 },
        { "IdFraction", { req(R"("id":7.9,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") }, Outcome::Accepted,
            1 },
        { "VersionFraction", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":1.5)") },
            Outcome::Accepted, 1 },
        { "VersionExponent", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":1e0)") },
            Outcome::Accepted, 1 },
        { "NameEndsAtEscapedNul", { req(R"("id":5,"name":"hostile\u0000tail","qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Accepted, 1 },
        { "NameInvalidUtf8", { req("\"id\":5,\"name\":\"\xff\xfe\xfd\",\"qiv\":\"2.0\",\"type\":\"REQ\",\"ver\":1") },
            Outcome::Accepted, 1 },
        { "NameEscapedControls", { req(R"("id":5,"name":"a\n\r\t\b\f\/b","qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Accepted, 1 },
        { "ErrorKeysIgnored",
            { req(
                R"("err_code":"x","err_text":5,"id":5,"name":"hostile","qiv":"2.0","req_id":"y","type":"REQ","ver":1)") },
            Outcome::Accepted, 1 },
        { "UnknownKeys", { req(R"("extra":[{"a":null}],"id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":1)") },
            Outcome::Accepted, 1 },
        { "OddParams",
            { reqWithParams(
                R"x({"n":5,"o":{"x":[1,[2]]},"t":"(I32)","u":"untagged","w":"(I64)99999999999999999999999"})x") },
            Outcome::Accepted, 1 },
        { "LargeParam", { reqWithParams("{\"s\":\"(STR)" + QByteArray(5000, 's') + "\"}") }, Outcome::Accepted, 1 },
        { "DuplicateKeysLastWins", { req(R"("id":5,"name":"hostile","qiv":"2.0","type":"REQ","ver":7,"ver":1)") },
            Outcome::Accepted, 1 },
        { "TrailingTextAfterJson", { tagged("{" + kReq + "} and ] more [") }, Outcome::Accepted, 1 },
        { "StandardAlphabetPadded", { HvWire::prependFormatTag("{" + kReq + "}").toBase64() + '\n' }, Outcome::Accepted,
            1 },
        { "CrLfEnd", { valid.chopped(1) + "\r\n" }, Outcome::Accepted, 1 },
        { "CrOnlyThenLineFeed", { valid.chopped(1) + '\r', "\n" }, Outcome::Accepted, 1 },
        { "InPieces", { valid.left(1), valid.mid(1, 40), valid.mid(41) }, Outcome::Accepted, 1 },
        { "TwoInOneWrite", { valid + valid }, Outcome::Accepted, 2 },
        { "EmptyLineBetweenTwo", { valid + "\n" + valid }, Outcome::Accepted, 2 },
        { "KeepAlivesAroundOne", { typed("ALI", "") + valid + typed("ALI", "") }, Outcome::Accepted, 1 },
        { "AtTheLimit", { paddedTo(valid, kHostileLineLimit), "\n" }, Outcome::Accepted, 1 },
        { "NoLineEnd", { valid.chopped(1) }, Outcome::Incomplete },
        { "CrOnlyEnd", { valid.chopped(1) + '\r' }, Outcome::Incomplete },
    };
}

} // namespace faults
