#include "hvclienttext.h"

#include <QByteArrayList>

namespace HvClientText {

QByteArray versionList(const QVector<int32_t>& versions)
{
    QByteArrayList items;
    for (const int32_t version : versions) {
        items.append(QByteArray::number(version));
    }
    return items.join(',');
}

} // namespace HvClientText
