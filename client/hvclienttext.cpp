#include "hvclienttext.h"

#include <QByteArrayList>

namespace {

constexpr int kShownJsonBytes = 200;

enum class Quoting { Bare, InQuotes };

void appendEscaped(QByteArray& text, const QByteArray& bytes, Quoting quoting)
{
    static const char hex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c == '"' || c == '\\') && quoting == Quoting::InQuotes) {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            const char escape[] = { '\\', 'x', hex[u >> 4], hex[u & 0xF] };
            text.append(escape, sizeof escape);
        } else {
            text += c;
        }
    }
}

} // namespace

namespace HvClientText {

QByteArray escaped(const QByteArray& bytes)
{
    QByteArray text;
    text.reserve(bytes.size());
    appendEscaped(text, bytes, Quoting::Bare);
    return text;
}

QByteArray quoted(const QByteArray& bytes)
{
    QByteArray text;
    text.reserve(bytes.size() + 2);
    text += '"';
    appendEscaped(text, bytes, Quoting::InQuotes);
    text += '"';
    return text;
}

QByteArray notAMessage(const HvDecodeFault& fault, const QByteArray& json)
{
    return "not a message: " + fault.text() + " in " + quoted(json.left(kShownJsonBytes));
}

QByteArray versionList(const QVector<int32_t>& versions)
{
    QByteArrayList items;
    for (const int32_t version : versions) {
        items.append(QByteArray::number(version));
    }
    return items.join(',');
}

} // namespace HvClientText
