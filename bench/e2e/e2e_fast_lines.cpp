/*
 * Builds the client's outgoing lines and reads the server's without a JSON parser. A line is a tag
 * character and a JSON text, together in unpadded URL-safe Base64; only the prefix line has plain
 * text in front. RequestLines encodes the unchanging start of requests and ACKs once, so each
 * message costs only the encoding of a short tail. In the other direction a line is decoded into
 * the caller's buffer and its members are found by text search, which relies on JSON with no space
 * after a colon. The version read by agreedVersion has to be known before the RequestLines for
 * real requests are built.
 */
#include "e2e_fast_lines.h"

#include <array>
#include <cstring>

namespace {

// The two alphabets differ only in their last two characters. This one is for whole lines, the
// standard one for binary values inside the JSON.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has to be negative: decodeBase64Url recognises a bad character by the sign bit.
constexpr signed char kNotInAlphabet = -1;
constexpr char kFormatTag = 'a';
// 64 bits wide, so that seq * kLongFactor is computed without overflow for every 32-bit sequence
// number.
constexpr int64_t kLongFactor = 1000003;

using DecodeTable = std::array<signed char, 256>;

constexpr DecodeTable makeUrlTable()
{
    DecodeTable table {};
    for (auto& entry : table)
        entry = kNotInAlphabet;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr DecodeTable kUrlTable = makeUrlTable();

// Turns three bytes into four characters, then handles the one or two bytes left over. The single
// byte 'a' (0x61) gives the sextets 24 and 16, hence "YQ", or "YQ==" with padding.
void appendGroups(std::string& out, const unsigned char* in, std::size_t size, const char* alphabet, bool pad)
{
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        const char quad[4] = { alphabet[group >> 18], alphabet[(group >> 12) & 0x3F], alphabet[(group >> 6) & 0x3F],
            alphabet[group & 0x3F] };
        out.append(quad, 4);
    }
    const std::size_t rest = size - i;
    if (rest == 0)
        return;
    // Missing bytes count as zero bits; in[i + 1] may be read only when two bytes are left.
    const uint32_t group = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 0x3F];
    if (rest == 2)
        out += alphabet[(group >> 6) & 0x3F];
    if (pad)
        out.append(3 - rest, '=');
}

// The JSON string of a BIN value: standard Base64, whose "/" the server's encoder escapes.
std::string binValue(std::string_view bytes)
{
    std::string base64;
    appendGroups(base64, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kStandardAlphabet, true);
    std::string value = "\"(BIN)";
    // The escapes have to match the server's text exactly, since echoes() compares characters and
    // not decoded values. Three 0xFF bytes encode as "////" and become "\/\/\/\/".
    for (const char c : base64) {
        if (c == '/')
            value += '\\';
        value += c;
    }
    return value + '"';
}

// Spaces after the last comma of `text`, so that its length is a multiple of three and its
// Base64 text ends on a group boundary; JSON allows white space there.
std::string alignedHead(std::string text)
{
    // The outer % 3 turns 3 into 0 for a text that already fits: length 9 gets no space, length 10
    // gets two.
    text.append((3 - text.size() % 3) % 3, ' ');
    std::string encoded;
    E2eFastLines::appendBase64Url(encoded, text);
    return encoded;
}

std::string messageLine(std::string_view json)
{
    std::string line;
    E2eFastLines::appendBase64Url(line, std::string(1, kFormatTag) + std::string(json));
    return line;
}

// The value of the first member named `key`; empty when there is none. A quote inside a string
// value is escaped, so the quoted name and its colon are found only where a key stands.
std::string_view valueOf(std::string_view json, std::string_view key)
{
    char pattern[32];
    // The quotes and the colon add three characters, so a key of more than 29 is treated as not
    // found.
    const std::size_t size = key.size() + 3;
    if (size > sizeof pattern)
        return std::string_view();
    pattern[0] = '"';
    std::memcpy(pattern + 1, key.data(), key.size());
    pattern[key.size() + 1] = '"';
    pattern[key.size() + 2] = ':';
    // Nesting is not tracked, so members inside "params" are found as well. The opening quote in
    // the pattern keeps "id" from matching within "req_id".
    const void* found = memmem(json.data(), json.size(), pattern, size);
    if (found == nullptr)
        return std::string_view();
    // The view runs on to the end of the JSON, so callers have to check for themselves where the
    // value stops.
    return json.substr(std::size_t(static_cast<const char*>(found) - json.data()) + size);
}

// The decimal digits of `value`, appended to `out`.
char* putInt(char* out, int64_t value)
{
    char digits[24];
    int count = 0;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    // Digits come out last first and are copied in reverse below. The loop runs at least once, so
    // 0 is written as "0".
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
    // Returns the position after the last digit and writes no terminator; the caller provides the
    // room.
    return out;
}

char* putText(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// A JSON integer at the start of `text`, followed by the end of its member.
bool readInt(std::string_view text, int64_t* value)
{
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const std::size_t first = i;
    int64_t magnitude = 0;
    // Eighteen digits always fit in an int64_t. A longer number leaves a digit where the comma or
    // brace should be and is refused below.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 18; ++i)
        magnitude = magnitude * 10 + (text[i] - '0');
    // Also refuses an empty text, which is what valueOf gives for a missing key, and a lone minus
    // sign.
    if (i == first || i >= text.size() || (text[i] != ',' && text[i] != '}'))
        return false;
    *value = first == 1 ? -magnitude : magnitude;
    return true;
}

bool readInt32(std::string_view json, std::string_view key, int32_t* value)
{
    int64_t wide = 0;
    if (!readInt(valueOf(json, key), &wide) || wide < INT32_MIN || wide > INT32_MAX)
        return false;
    *value = int32_t(wide);
    return true;
}

// Whether `key` holds exactly the JSON string `value` (quotes included).
bool holds(std::string_view json, std::string_view key, std::string_view value)
{
    const std::string_view text = valueOf(json, key);
    // The text has to be longer than the value, so that the character after it exists and can be
    // checked as the end of the member.
    return text.size() > value.size() && text.compare(0, value.size(), value) == 0
        && (text[value.size()] == ',' || text[value.size()] == '}');
}

E2eFastLines::ServerType typeOf(std::string_view json)
{
    const std::string_view type = valueOf(json, "type");
    // A type has to be exactly three characters in quotes, such as "RES" and a comma, six
    // characters in all. Anything longer or shorter is Other.
    if (type.size() < 6 || type[0] != '"' || type[4] != '"' || (type[5] != ',' && type[5] != '}'))
        return E2eFastLines::ServerType::Other;
    const std::string_view name = type.substr(1, 3);
    if (name == "RES")
        return E2eFastLines::ServerType::Res;
    if (name == "ACK")
        return E2eFastLines::ServerType::Ack;
    if (name == "ALI")
        return E2eFastLines::ServerType::Ali;
    return E2eFastLines::ServerType::Other;
}

} // namespace

namespace E2eFastLines {

void appendBase64Url(std::string& out, std::string_view bytes)
{
    appendGroups(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kUrlAlphabet, false);
}

bool decodeBase64Url(std::string_view text, std::string* bytes)
{
    const std::size_t rest = text.size() % 4;
    // A single leftover character carries six bits, too few for a byte.
    if (rest == 1)
        return false;
    // Two leftover characters give one byte and three give two: a text of 7 characters decodes to
    // 3 + 2 = 5 bytes.
    bytes->resize(text.size() / 4 * 3 + (rest > 0 ? rest - 1 : 0));
    auto* out = reinterpret_cast<unsigned char*>(&(*bytes)[0]);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = text.size() - rest;
    // Sextets are ORed together, so one test per group finds a character outside the alphabet.
    int bad = 0;
    for (std::size_t i = 0; i < whole; i += 4) {
        const int a = kUrlTable[in[i]], b = kUrlTable[in[i + 1]], c = kUrlTable[in[i + 2]], d = kUrlTable[in[i + 3]];
        bad |= a | b | c | d;
        const uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *out++ = static_cast<unsigned char>(group >> 16);
        *out++ = static_cast<unsigned char>(group >> 8);
        *out++ = static_cast<unsigned char>(group);
    }
    if (rest > 0) {
        // A missing third character counts as 0, which alters neither the group nor the check.
        // "YQ" gives 24 and 16, so the group is 0x610000 and the byte 'a'.
        const int a = kUrlTable[in[whole]], b = kUrlTable[in[whole + 1]], c = rest == 3 ? kUrlTable[in[whole + 2]] : 0;
        bad |= a | b | c;
        const uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        *out++ = static_cast<unsigned char>(group >> 16);
        if (rest == 3)
            *out = static_cast<unsigned char>(group >> 8);
    }
    // Sextets of 0 to 63 leave the sign bit clear, and one -1 sets it for good. By then the buffer
    // has been overwritten, so its content means nothing after false.
    return bad >= 0;
}

std::string prefixLine()
{
    // The encoded part is the tag alone, so the line is "qiv_YQ".
    return "qiv_" + messageLine("");
}

std::string revisionLine()
{
    return messageLine("qiv_2.0");
}

std::string versionRequestLine()
{
    // agreedVersion expects this id, 1, back as "req_id", and looks for the versions offered here.
    return messageLine(R"({"id":1,"name":"version","params":{"version":["(I32)1","(I32)2","(I32)3"]},)"
                       R"("qiv":"2.0","type":"SRQ","ver":0})");
}

// Returns 0 when the line is not the answer to request 1 or names none of the versions 1 to 3.
int32_t agreedVersion(std::string_view line)
{
    std::string scratch;
    int32_t reqId = 0;
    if (!decodeBase64Url(line, &scratch) || scratch.empty() || scratch[0] != kFormatTag)
        return 0;
    const std::string_view json = std::string_view(scratch).substr(1);
    if (!holds(json, "type", "\"SRS\"") || !readInt32(json, "req_id", &reqId) || reqId != 1)
        return 0;
    for (int32_t version = 1; version <= 3; ++version) {
        // The closing quote is part of the comparison, so version 1 does not match a text such as
        // "(I32)12".
        if (holds(json, "version", "\"(I32)" + std::to_string(version) + "\""))
            return version;
    }
    return 0;
}

bool readServerLine(std::string_view line, std::string* scratch, ServerMessage* message)
{
    if (!decodeBase64Url(line, scratch) || scratch->empty() || (*scratch)[0] != kFormatTag)
        return false;
    // A view into `scratch`: the message is valid only until that buffer is changed or reused.
    message->json = std::string_view(*scratch).substr(1);
    message->type = typeOf(message->json);
    switch (message->type) {
    case ServerType::Ack:
    case ServerType::Res:
        return readInt32(message->json, "id", &message->id) && readInt32(message->json, "req_id", &message->reqId);
    case ServerType::Ali:
        return true;
    case ServerType::Other:
        // Anything that at least starts like an object passes as Other, so that the caller can
        // tell an unexpected message from a line that is no message.
        return message->json.size() > 1 && message->json[0] == '{';
    }
    return false;
}

// A text payload goes into the JSON as it is, so it must not contain characters that JSON has to
// escape.
RequestLines::RequestLines(int32_t version, std::string_view payload, bool binary)
    : payloadKey(binary ? "b" : "s")
    , payloadValue(binary ? binValue(payload) : "\"(STR)" + std::string(payload) + "\"")
{
    const std::string ver = std::to_string(version);
    // Stops inside "params", after a comma. appendRequest supplies "i" and "l", closes the object
    // and adds the id, so the two have to be changed together.
    requestHead = alignedHead(std::string(1, kFormatTag) + R"({"qiv":"2.0","type":"REQ","ver":)" + ver
        + R"(,"name":"echo","params":{")" + payloadKey + "\":" + payloadValue + ",");
    ackHead = alignedHead(std::string(1, kFormatTag) + R"({"qiv":"2.0","type":"ACK","ver":)" + ver
        + R"(,"name":"echo","err_code":0,"err_text":"","params":{},"id":0,)");
}

// Only the tail depends on the sequence number: seq 2 gives "(I32)2" and "(I64)2000006". With the
// longest numbers it still fits the 96 characters.
void RequestLines::appendRequest(std::string& out, int32_t seq) const
{
    char tail[96];
    char* end = putText(tail, "\"i\":\"(I32)");
    end = putInt(end, seq);
    end = putText(end, "\",\"l\":\"(I64)");
    end = putInt(end, seq * kLongFactor);
    end = putText(end, "\"},\"id\":");
    end = putInt(end, requestId(seq));
    *end++ = '}';
    out += requestHead;
    appendBase64Url(out, std::string_view(tail, std::size_t(end - tail)));
    out += '\n';
}

// `id` is the id of the response being acknowledged, and it goes out as "req_id".
void RequestLines::appendAck(std::string& out, int32_t id) const
{
    char tail[32];
    char* end = putInt(putText(tail, "\"req_id\":"), id);
    *end++ = '}';
    out += ackHead;
    appendBase64Url(out, std::string_view(tail, std::size_t(end - tail)));
    out += '\n';
}

// Compares text, not numbers, so the values have to come back in the very form in which
// appendRequest wrote them. The order of the members does not matter.
bool RequestLines::echoes(const ServerMessage& res, int32_t seq) const
{
    char i32[24];
    char i64[32];
    char* i32End = putInt(putText(i32, "\"(I32)"), seq);
    *i32End++ = '"';
    char* i64End = putInt(putText(i64, "\"(I64)"), seq * kLongFactor);
    *i64End++ = '"';
    return holds(res.json, payloadKey, payloadValue)
        && holds(res.json, "i", std::string_view(i32, std::size_t(i32End - i32)))
        && holds(res.json, "l", std::string_view(i64, std::size_t(i64End - i64)));
}

} // namespace E2eFastLines
