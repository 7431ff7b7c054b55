#ifndef WIREREFERENCE_H
#define WIREREFERENCE_H

#include <QByteArray>
#include <QList>

// The transport encoding written the plain way, on Qt's own Base64 codec: alphabet swap, padding
// cut or added. The fuzzers hold HvWire's hand-written codec to it.
QByteArray referenceToBase64Url(const QByteArray& bytes);
QByteArray referenceFromBase64Url(const QByteArray& text);

// True when the text is exactly what toBase64Url writes for some bytes: URL-safe alphabet only, no
// padding, a length that is not 1 mod 4 and no stray bits in the last character.
bool isCanonicalBase64Url(const QByteArray& text);

// The lines of a byte stream as a reader cut at line feeds sees them (without the line feeds);
// the bytes after the last line feed go to *rest.
QList<QByteArray> completeLines(const QByteArray& stream, QByteArray* rest);

// Leading and trailing ASCII white space removed, character by character.
QByteArray referenceTrimmed(const QByteArray& line);

#endif
