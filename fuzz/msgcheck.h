#ifndef MSGCHECK_H
#define MSGCHECK_H

#include <QByteArray>

#include "hvmsg.h"

// Equal in every field that a message record holds.
bool sameMsg(const HvMsg& a, const HvMsg& b);

// What every decoded (non-empty) message must survive: its JSON text holds no line break, decodes
// back to an equal record and encodes to the same text again, and every typed getter on every
// parameter name gives an answer consistent with the tag of the value it finds.
void checkDecodedMsg(const HvMsg& msg);

#endif
