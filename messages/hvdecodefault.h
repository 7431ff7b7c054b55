#ifndef HVDECODEFAULT_H
#define HVDECODEFAULT_H

#include <QByteArray>

// Why a text did not decode into a message: the first thing the decoder found wrong, in the order
// in which it looks (the JSON text, the message format, the type, then the keys the type carries).
struct HvDecodeFault
{
    enum class Kind {
        None, // the text is a message
        NotJson, // the parser stopped: `detail` says why, `offset` where
        NotObject, // the JSON value is not an object
        WrongFormat, // "qiv" is missing or not "2.0"
        UnknownType, // "type" is missing or not one of the wire names
        MissingKey, // the type requires `key`, which is absent
        WrongKeyType, // `key` is not `expected` (a number, a string, an object)
    };

    Kind kind = Kind::None;
    // NotJson: "unexpected end of text", "unexpected character", "nested too deeply" or "number out
    // of range"; `offset` is the byte at which the parser stopped, -1 where it cannot tell.
    const char* detail = nullptr;
    qsizetype offset = -1;
    const char* key = nullptr;
    const char* expected = nullptr;

    // Worded as the Wireshark dissector words its reasons: not JSON (unexpected character at
    // offset 1), the JSON text is not an object, no "name", "id" is not a number, ...; empty for
    // None.
    QByteArray text() const;
};

#endif
