#ifndef HVWIRE_H
#define HVWIRE_H

#include <QByteArray>

class QIODevice;

// Transport encoding of the line protocol, shared by the server and the client side.
namespace HvWire {

// The single byte that starts every encoded payload.
constexpr char kFormatTag = 'a';
// Wire-protocol prefix of the first handshake line, and the revision checked in the second.
constexpr const char* kProtocolPrefix = "qiv_";
constexpr const char* kProtocolRevision = "qiv_2.0";
// The longest line a side takes unless it is told otherwise, and the longest it can be told to
// take: one line is held in one buffer, whose size the byte-array type limits.
constexpr qint64 kDefaultMaxLineSize = qint64 { 64 } * 1024 * 1024;
constexpr qint64 kLargestMaxLineSize = qint64 { 1024 } * 1024 * 1024;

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

// A message line: the Base64url text, without its line feed, of the format tag followed by the
// content (a message's JSON text, or in the handshake the revision or nothing at all).
QByteArray encodeMessageLine(const QByteArray& content);
// The same, appended to `text`.
void appendMessageLine(QByteArray& text, const QByteArray& content);

// What a decoded line carries.
enum class Payload {
    Empty, // nothing: an empty line, or one with no character of the alphabet
    Untagged, // bytes that do not start with the format tag
    Tagged, // the format tag and the content after it
};

// Decodes a trimmed line into `*payload`. When it is Tagged, `*content` is what follows the tag,
// a view into `*payload` that stays valid while `*payload` is neither changed nor destroyed;
// otherwise `*content` is empty. Decoding never fails: see fromBase64Url. A line that is moved in
// is decoded in its own buffer.
Payload decodeMessageLine(QByteArray line, QByteArray* payload, QByteArray* content);

} // namespace HvWire

// How the next line of an HvLineBuffer compares with a size limit.
enum class HvLineStatus {
    Line, // a complete line within the limit
    NeedMore, // no complete line yet, and what is held is within the limit
    TooLong, // the next line, complete or not, is longer than the limit
};

// Collects bytes from a stream and hands them out as lines. Consumed bytes are dropped
// lazily, so taking many short lines out of a large buffer stays linear.
class HvLineBuffer
{
public:
    void append(const char* bytes, qsizetype size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // Reads what the device holds straight behind the bytes held.
    void appendFrom(QIODevice& device);

    bool hasLine() const;
    // The next line without its line feed (untrimmed); empty and false when none is complete.
    bool takeLine(QByteArray* line);
    // The same, for lines of at most `maxSize` bytes. A complete line that is TooLong is taken
    // and dropped, so that reading may go on behind it; an incomplete one is left. `*line` is
    // empty unless the result is Line.
    HvLineStatus takeLine(QByteArray* line, qsizetype maxSize);
    // Length of the next complete line without its line feed, or -1 when none is complete.
    qsizetype nextLineLength() const;
    // Bytes held that are not yet handed out.
    qsizetype pending() const { return data.size() - start; }
    // Length of the incomplete line at the end of the buffer (0 when it ends with a line feed).
    qsizetype partialLineLength() const;
    void clear();

private:
    void compact();

    QByteArray data;
    qsizetype start = 0;
    // Offset in data below which no line feed exists past start.
    mutable qsizetype scanned = 0;
};

#endif
