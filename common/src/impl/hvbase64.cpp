/*
 * Converts between bytes and Base64 text in caller-supplied buffers, without allocating. Encoding
 * picks one of two alphabets by form and handles whole groups of three bytes before a tail of one
 * or two. Decoding looks characters up in tables built at compile time, one per form, and passes
 * over whatever the table marks as skipped, pad characters included.
 */
#include "hvbase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr signed char kSkipped = -1;

using DecodeTable = std::array<signed char, 256>;

constexpr DecodeTable makeDecodeTable(HvBase64::Form form)
{
    DecodeTable table {};
    for (auto& entry : table) {
        entry = kSkipped;
    }
    // The Url table gets both alphabets, so '+' and '-' both decode to 62, and '/' and '_' both to
    // 63.
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<signed char>(i);
        if (form == HvBase64::Form::Url) {
            table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<signed char>(i);
        }
    }
    return table;
}

constexpr DecodeTable kUrlTable = makeDecodeTable(HvBase64::Form::Url);
constexpr DecodeTable kStandardTable = makeDecodeTable(HvBase64::Form::Standard);

} // namespace

namespace HvBase64 {

qsizetype encodedSize(qsizetype size, Form form)
{
    // Four bytes take 8 characters with padding, (4 + 2) / 3 * 4, and 6 without, (16 + 2) / 3.
    return form == Form::Standard ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3;
}

void encode(const char* data, qsizetype size, char* out, Form form)
{
    const char* alphabet = form == Form::Standard ? kStandardAlphabet : kUrlAlphabet;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = alphabet[(group >> 6) & 0x3F];
        *out++ = alphabet[group & 0x3F];
    }
    const qsizetype rest = size - i;
    if (rest == 0) {
        return;
    }
    // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, so "TQ", or
    // "TQ==" in the Standard form.
    const uint32_t group = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 0x3F];
    if (rest == 2) {
        *out++ = alphabet[(group >> 6) & 0x3F];
    } else if (form == Form::Standard) {
        *out++ = kPad;
    }
    if (form == Form::Standard) {
        *out = kPad;
    }
}

qsizetype decode(const char* text, qsizetype size, char* out, Form form)
{
    const DecodeTable& table = form == Form::Standard ? kStandardTable : kUrlTable;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = in + size;
    char* const first = out;
    uint32_t bits = 0;
    int bitCount = 0;
    while (in < end) {
        // Fast path: four alphabet characters on a byte boundary make three bytes.
        if (bitCount == 0 && end - in >= 4) {
            const int a = table[in[0]], b = table[in[1]];
            const int c = table[in[2]], d = table[in[3]];
            // kSkipped is negative, so one such entry makes the whole OR negative and sends the
            // group to the slow path, which takes a single character.
            if ((a | b | c | d) >= 0) {
                const uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
                *out++ = char(group >> 16);
                *out++ = char(group >> 8);
                *out++ = char(group);
                in += 4;
                continue;
            }
        }
        const signed char value = table[*in++];
        if (value == kSkipped) {
            continue;
        }
        bits = (bits << 6) | uint32_t(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            *out++ = char(bits >> bitCount);
            // Keeps only the bits not yet written. After four accepted characters bitCount is back
            // at 0 (6, 4, 2, 0) and the fast path can resume; fewer than 8 bits left at the end of
            // the text are dropped.
            bits &= (1u << bitCount) - 1;
        }
    }
    return out - first;
}

} // namespace HvBase64
