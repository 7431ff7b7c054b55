#ifndef CLIFORMAT_H
#define CLIFORMAT_H

#include "hvmsg.h"

#include <QByteArray>

// The readable form of a message: one "field: value" line per header field the type carries,
// then "params: N" and one line per parameter with its kind and value (texts quoted, BIN as
// hex or "(empty)", arrays item by item, indented). Every line ends with a line feed.
QByteArray formatMsg(const HvMsg& msg);

// The two wire lines of a message, each prefixed by direction ('<' received, '>' sent): the
// Base64url line and the JSON text it carries.
QByteArray formatWire(char direction, const QByteArray& json);

// Bytes as a double-quoted text: '"', '\\' and control bytes escaped C-style, bytes from 0x80
// up as they are (UTF-8 stays readable).
QByteArray quoted(const QByteArray& bytes);

#endif
