#ifndef HVLOGESCAPE_H
#define HVLOGESCAPE_H

#include <QByteArray>

// Bytes that came from the peer, made safe for a log entry: LF, CR and tab become \n, \r and \t,
// every other byte below 0x20 and 0x7F becomes \xNN (two lower-case hex digits). An entry thus
// stays one line, and no line of the file can begin with the peer's text. Backslashes and bytes
// from 0x80 up are kept, so a JSON text, which holds no control bytes, is logged as received.
// Returns `bytes` itself, shared rather than copied, when there is nothing to escape.
//   HV_LOG(INFO, "HvServer::readMsgFromSocket") << "(i) " << hvLogEscaped(json);
QByteArray hvLogEscaped(const QByteArray& bytes);

#endif
