#ifndef HVCLIENTTEXT_H
#define HVCLIENTTEXT_H

#include <QByteArray>
#include <QVector>

#include <cstdint>

#include "hvdecodefault.h"

// Parts of the lines that tell a person what happened.
namespace HvClientText {

// Bytes from the peer, made safe to show on a terminal or in a line of text: LF, CR and tab as
// \n, \r and \t, every other byte below 0x20 and DEL as \xNN (two lower-case hex digits), so that
// the text stays on one line and sends no control sequence. Bytes from 0x80 up are kept, so UTF-8
// stays readable. One rule for every byte shown, so that none reaches the terminal raw.

// The bytes escaped as above, '"' and '\\' kept: for a line shown as a whole.
QByteArray escaped(const QByteArray& bytes);
// The bytes in double quotes, '"' and '\\' escaped as well, so the text ends where it seems to.
QByteArray quoted(const QByteArray& bytes);

// A JSON text that did not decode, and why: not a message: no "name" in "{...}"; the text quoted,
// its first 200 bytes.
QByteArray notAMessage(const HvDecodeFault& fault, const QByteArray& json);

// Versions as the command line takes them: 1,2,3.
QByteArray versionList(const QVector<int32_t>& versions);

} // namespace HvClientText

#endif
