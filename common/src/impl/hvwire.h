#ifndef HVWIRE_H
#define HVWIRE_H

#include <QByteArray>

// Transport encoding of the line protocol, shared by the server and the client side.
namespace HvWire {

// The single byte that starts every encoded payload.
constexpr char kFormatTag = 'a';
// Wire-protocol prefix of the first handshake line, and the revision checked in the second.
constexpr const char* kProtocolPrefix = "qiv_";
constexpr const char* kProtocolRevision = "qiv_2.0";

// Base64 with the URL-safe alphabet and no pad characters.
QByteArray toBase64Url(const QByteArray& bytes);
// The same, appended to `text`.
void appendBase64Url(QByteArray& text, const QByteArray& bytes);
// Accepts the URL-safe and the standard alphabet, with or without padding; characters outside
// the alphabet are skipped, so decoding never fails.
QByteArray fromBase64Url(const QByteArray& text);
QByteArray prependFormatTag(const QByteArray& bytes);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
QByteArray trimmed(const QByteArray& line);

} // namespace HvWire

// Collects bytes from a stream and hands them out as lines. Consumed bytes are dropped
// lazily, so taking many short lines out of a large buffer stays linear.
class HvLineBuffer
{
public:
    void append(const char* data, qsizetype size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }

    bool hasLine() const;
    // The next line without its line feed (untrimmed); empty and false when none is complete.
    bool takeLine(QByteArray* line);
    // Bytes held that are not yet handed out.
    qsizetype pending() const { return m_data.size() - m_start; }
    // Length of the incomplete line at the end of the buffer (0 when it ends with a line feed).
    qsizetype partialLineLength() const;
    void clear();

private:
    QByteArray m_data;
    qsizetype m_start = 0;
    // Offset (from 0 of m_data) below which no line feed exists past m_start.
    mutable qsizetype m_scanned = 0;
};

#endif
