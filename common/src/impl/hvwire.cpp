#include "hvwire.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

#include "hvbase64.h"

namespace {

// Appends the Base64url text of `size` bytes at `data`.
void appendEncoded(QByteArray& text, const char* data, int size)
{
    const int start = text.size();
    text.resize(start + int(HvBase64::encodedSize(size, HvBase64::Form::Url)));
    HvBase64::encode(data, size, text.data() + start, HvBase64::Form::Url);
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
    bytes.truncate(int(HvBase64::decode(text.constData(), text.size(), bytes.data(), HvBase64::Form::Url)));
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

Payload decodeMessageLine(QByteArray line, QByteArray* payload, QByteArray* content)
{
    // Decoded in place, as the bytes never outgrow their text: a line handed over is not copied.
    *payload = std::move(line);
    char* bytes = payload->data();
    payload->truncate(int(HvBase64::decode(bytes, payload->size(), bytes, HvBase64::Form::Url)));
    content->clear();
    if (payload->isEmpty()) {
        return Payload::Empty;
    }
    if (payload->at(0) != kFormatTag) {
        return Payload::Untagged;
    }
    *content = QByteArray::fromRawData(payload->constData() + 1, payload->size() - 1);
    return Payload::Tagged;
}

} // namespace HvWire

void HvLineBuffer::appendFrom(QIODevice& device)
{
    const qint64 available = device.bytesAvailable();
    if (available <= 0) {
        return;
    }
    compact();
    const int held = data.size();
    data.resize(held + int(available));
    const qint64 got = device.read(data.data() + held, available);
    data.resize(held + int(qMax<qint64>(got, 0)));
}

void HvLineBuffer::append(const char* bytes, qsizetype size)
{
    compact();
    data.append(bytes, int(size));
}

void HvLineBuffer::compact()
{
    // Compacting only once the consumed part dominates keeps the cost amortised linear.
    if (start > 0 && start * 2 >= data.size()) {
        data.remove(0, int(start));
        scanned -= start;
        start = 0;
    }
}

bool HvLineBuffer::hasLine() const
{
    const qsizetype from = scanned > start ? scanned : start;
    const char* begin = data.constData();
    const void* found = std::memchr(begin + from, '\n', size_t(data.size() - from));
    if (found == nullptr) {
        scanned = data.size();
        return false;
    }
    scanned = static_cast<const char*>(found) - begin;
    return true;
}

qsizetype HvLineBuffer::nextLineLength() const
{
    return hasLine() ? scanned - start : -1;
}

bool HvLineBuffer::takeLine(QByteArray* line)
{
    if (!hasLine()) {
        line->clear();
        return false;
    }
    if (scanned + 1 == data.size()) {
        // The last line held: the buffer itself becomes the line, so a large one is not copied.
        *line = std::move(data);
        line->chop(1);
        line->remove(0, int(start));
        clear();
        return true;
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
