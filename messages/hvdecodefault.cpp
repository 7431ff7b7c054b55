/*
 * Words a decoding fault for people to read, with the kind deciding which other fields are used.
 */
#include "hvdecodefault.h"

QByteArray HvDecodeFault::text() const
{
    switch (kind) {
    case Kind::None:
        break;
    case Kind::NotJson:
        // Offset 0 is a real position, so only a negative one drops the "at offset" part.
        return "not JSON (" + QByteArray(detail)
            + (offset >= 0 ? " at offset " + QByteArray::number(qint64(offset)) : QByteArray()) + ")";
    case Kind::NotObject:
        return "the JSON text is not an object";
    case Kind::WrongFormat:
        return R"(the message format ("qiv") is not "2.0")";
    case Kind::UnknownType:
        return "unknown message type";
    case Kind::MissingKey:
        return "no \"" + QByteArray(key) + "\"";
    case Kind::WrongKeyType:
        // `expected` brings its own article, as in "a number".
        return "\"" + QByteArray(key) + "\" is not " + expected;
    }
    return QByteArray();
}
