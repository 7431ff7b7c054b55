#ifndef CLICAPTURE_H
#define CLICAPTURE_H

#include <QByteArray>

#include "hvmsg.h"

enum class CliCaptured {
    Empty, // nothing but white space
    Message, // the JSON text of a message
    Handshake, // one of the two handshake lines that carry no JSON
    Bad,
};

// One captured line, decoded.
struct CliCapturedLine
{
    CliCaptured kind = CliCaptured::Empty;
    // Message: its JSON text; Handshake: the protocol revision, or for the first line the line
    // itself (it is raw); Bad: empty.
    QByteArray content;
    HvMsg msg;
    // Why a Bad line is bad.
    QByteArray error;
};

// A line as the wire carries it (Base64url of the format tag and the content), the same
// without the tag, or the JSON text of a message as it stands. White space around it is
// ignored; no other character outside the Base64 alphabets is accepted.
CliCapturedLine decodeCapturedLine(const QByteArray& line);

#endif
