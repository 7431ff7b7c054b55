#ifndef CLIFORMAT_H
#define CLIFORMAT_H

#include <QByteArray>

#include "hvmsg.h"

// The readable form of a message: one "field: value" line per header field the type carries,
// then "params: N" and one line per parameter with its name, kind and value (texts quoted, BIN as
// hex or "(empty)", arrays item by item, indented). Every line ends with a line feed, and every
// text of the peer's in it is escaped (see HvClientText), names quoted unless they are plain.
QByteArray formatMsg(const HvMsg& msg);

// A line of the wire, prefixed by direction ('<' received, '>' sent), and under it, prefixed
// the same way, what it carries (a message's JSON text), unless that is empty or the line itself;
// control bytes escaped in both.
QByteArray formatWire(char direction, const QByteArray& line, const QByteArray& content);

#endif
