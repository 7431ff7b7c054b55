#ifndef CLIPARAMS_H
#define CLIPARAMS_H

#include <QByteArray>

#include "hvmsg.h"

// Adds the parameter written as key=kind:value to msg. The key ends at the first '=' and the
// kind at the first ':', so the value may hold both. Kinds: i32, i64, str, bin, and the arrays
// i32[], i64[], str[], bin[]. A BIN value is hex (two digits per byte) or @path for the bytes
// of a file. Array items are separated by ',' and a backslash takes the next character as it
// is; an empty value is an empty array. On failure msg is unchanged and *error says why.
bool parseParam(const QByteArray& arg, HvMsg* msg, QByteArray* error);

#endif
