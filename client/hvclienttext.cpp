#include "hvclienttext.h"

#include <QByteArrayList>

#include "hvlogescape.h"

namespace {

constexpr int kShownJsonBytes = 200;

} // namespace

namespace HvClientText {

// The log's escaping: the same forms, and a search that skips plain text word by word.
QByteArray escaped(const QByteArray& bytes)
{
    return hvLogEscaped(bytes);
}

QByteArray quoted(const QByteArray& bytes)
{
    // The backslashes the escapes add come after, so they are not doubled.
    QByteArray inner = bytes;
    inner.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + hvLogEscaped(inner) + '"';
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
