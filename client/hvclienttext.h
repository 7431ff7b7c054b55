#ifndef HVCLIENTTEXT_H
#define HVCLIENTTEXT_H

#include <QByteArray>
#include <QVector>

#include <cstdint>

// Parts of the lines that tell a person what happened.
namespace HvClientText {

// Versions as the command line takes them: 1,2,3.
QByteArray versionList(const QVector<int32_t>& versions);

} // namespace HvClientText

#endif
