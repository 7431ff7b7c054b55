#ifndef CLIFORMAT_H
#define CLIFORMAT_H

#include "hvmsg.h"

#include <QByteArray>

// The readable form of a message: one "field: value" line per header field the type carries,
// then "params: N" and one line per parameter with its kind and value (texts quoted, BIN as
// hex or "(empty)", arrays item by item, indented). Every line ends with a line feed.
QByteArray formatMsg(const HvMsg& msg);

// A line of the wire, prefixed by direction ('<' received, '>' sent), and under it, prefixed
// the same way, what it carries (a message's JSON text), unless that is empty or the line itself.
QByteArray formatWire(char direction, const QByteArray& line, const QByteArray& content);

// Bytes as a double-quoted text: '"', '\\' and control bytes escaped C-style, bytes from 0x80
// up as they are (UTF-8 stays readable).
QByteArray quoted(const QByteArray& bytes);

#endif
