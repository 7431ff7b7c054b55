#include "hvwire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr signed char kInvalid = -1;

// Maps every byte to its 6-bit value, or kInvalid; both the URL-safe and the standard
// alphabet are accepted.
constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table {};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<signed char>(i);
    }
    table['+'] = 62;
    table['/'] = 63;
    return table;
}

constexpr std::array<signed char, 256> kDecodeTable = makeDecodeTable();

// Appends the Base64url text of `size` bytes at `data`.
void appendEncoded(QByteArray& text, const char* data, int size)
{
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    const int start = text.size();
    text.resize(start + int((qint64(size) * 4 + 2) / 3));
    char* out = text.data() + start;
    int i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = kUrlAlphabet[group >> 18];
        *out++ = kUrlAlphabet[(group >> 12) & 0x3F];
        *out++ = kUrlAlphabet[(group >> 6) & 0x3F];
        *out++ = kUrlAlphabet[group & 0x3F];
    }
    const int rest = size - i;
    if (rest > 0) {
        const uint32_t group = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *out++ = kUrlAlphabet[group >> 18];
        *out++ = kUrlAlphabet[(group >> 12) & 0x3F];
        if (rest == 2) {
            *out++ = kUrlAlphabet[(group >> 6) & 0x3F];
        }
    }
}

} // namespace

namespace HvWire {

void appendBase64Url(QByteArray& text, const QByteArray& bytes)
{
    appendEncoded(text, bytes.constData(), bytes.size());
}

QByteArray toBase64Url(const QByteArray& bytes)
{
    QByteArray text;
    appendBase64Url(text, bytes);
    return text;
}

QByteArray fromBase64Url(const QByteArray& text)
{
    QByteArray bytes(text.size() * 3 / 4, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(text.constData());
    const auto* end = in + text.size();
    char* out = bytes.data();
    uint32_t bits = 0;
    int bitCount = 0;
    while (in < end) {
        // Fast path: four alphabet characters on a byte boundary make three bytes.
        if (bitCount == 0 && end - in >= 4) {
            const int a = kDecodeTable[in[0]], b = kDecodeTable[in[1]];
            const int c = kDecodeTable[in[2]], d = kDecodeTable[in[3]];
            if ((a | b | c | d) >= 0) {
                const uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
                *out++ = char(group >> 16);
                *out++ = char(group >> 8);
                *out++ = char(group);
                in += 4;
                continue;
            }
        }
        const signed char value = kDecodeTable[*in++];
        if (value == kInvalid) {
            continue;
        }
        bits = (bits << 6) | uint32_t(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            *out++ = char(bits >> bitCount);
            bits &= (1u << bitCount) - 1;
        }
    }
    bytes.truncate(int(out - bytes.constData()));
    return bytes;
}

QByteArray prependFormatTag(const QByteArray& bytes)
{
    QByteArray payload;
    payload.reserve(bytes.size() + 1);
    payload.append(kFormatTag);
    payload.append(bytes);
    return payload;
}

QByteArray trimmed(const QByteArray& line)
{
    // QByteArray's own white-space set is exactly the ASCII one wanted here.
    return line.trimmed();
}

void appendMessageLine(QByteArray& text, const QByteArray& content)
{
    // The tag and the first two bytes of the content make the first group, so the rest of the
    // content is encoded where it lies instead of being copied behind the tag first.
    const int head = std::min(content.size(), 2);
    char group[3] = { kFormatTag, 0, 0 };
    std::memcpy(group + 1, content.constData(), size_t(head));
    appendEncoded(text, group, head + 1);
    appendEncoded(text, content.constData() + head, content.size() - head);
}

QByteArray encodeMessageLine(const QByteArray& content)
{
    QByteArray text;
    // With room for the line feed that the caller appends.
    text.reserve(int((qint64(content.size() + 1) * 4 + 2) / 3) + 1);
    appendMessageLine(text, content);
    return text;
}

Payload decodeMessageLine(const QByteArray& line, QByteArray* payload, QByteArray* content)
{
    *payload = fromBase64Url(line);
    content->clear();
    if (payload->isEmpty())
        return Payload::Empty;
    if (payload->at(0) != kFormatTag)
        return Payload::Untagged;
    *content = QByteArray::fromRawData(payload->constData() + 1, payload->size() - 1);
    return Payload::Tagged;
}

} // namespace HvWire

void HvLineBuffer::append(const char* bytes, qsizetype size)
{
    // Compacting only once the consumed part dominates keeps the cost amortised linear.
    if (start > 0 && start * 2 >= data.size()) {
        data.remove(0, int(start));
        scanned -= start;
        start = 0;
    }
    data.append(bytes, int(size));
}

bool HvLineBuffer::hasLine() const
{
    const qsizetype from = scanned > start ? scanned : start;
    const char* begin = data.constData();
    const void* found = std::memchr(begin + from, '\n', size_t(data.size() - from));
    if (!found) {
        scanned = data.size();
        return false;
    }
    scanned = static_cast<const char*>(found) - begin;
    return true;
}

bool HvLineBuffer::takeLine(QByteArray* line)
{
    if (!hasLine()) {
        line->clear();
        return false;
    }
    *line = data.mid(int(start), int(scanned - start));
    start = scanned + 1;
    scanned = start;
    return true;
}

HvLineStatus HvLineBuffer::takeLine(QByteArray* line, qsizetype maxSize)
{
    if (!hasLine()) {
        line->clear();
        return pending() > maxSize ? HvLineStatus::TooLong : HvLineStatus::NeedMore;
    }
    if (scanned - start > maxSize) {
        // Dropped without being copied: it may be as large as the limit allows.
        line->clear();
        start = scanned + 1;
        scanned = start;
        return HvLineStatus::TooLong;
    }
    takeLine(line);
    return HvLineStatus::Line;
}

qsizetype HvLineBuffer::partialLineLength() const
{
    // No line feed lies in [start, scanned), so only the rest has to be searched.
    const qsizetype from = scanned > start ? scanned : start;
    const char* begin = data.constData();
    for (qsizetype i = data.size(); i > from; --i) {
        if (begin[i - 1] == '\n') {
            return data.size() - i;
        }
    }
    return pending();
}

void HvLineBuffer::clear()
{
    data.clear();
    start = 0;
    scanned = 0;
}
