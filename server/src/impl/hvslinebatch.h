#ifndef HVSLINEBATCH_H
#define HVSLINEBATCH_H

#include <QByteArray>
#include <QElapsedTimer>

class QIODevice;

// Lines for the client held back so that several leave in one write: an ACK and the answer to
// it, or the answers to a burst of requests.
class HvLineBatch
{
public:
    // The longest that a held line waits for the lines that may join it.
    static constexpr qint64 kMaxDelayNs = qint64 { 200 } * 1000;

    // Appends one line, Base64url-encoding `content` first when `encode` is set.
    void append(const QByteArray& content, bool encode);
    bool isEmpty() const { return lines.isEmpty(); }
    qint64 size() const { return lines.size(); }
    // The first line held has waited kMaxDelayNs.
    bool isStale() const;
    // Hands every held line to `device` in one write; the write's result (-1 when it failed).
    qint64 flushTo(QIODevice& device);
    // Drops the held lines, keeping the buffer.
    void discard() { lines.resize(0); }
    // Drops the held lines and starts a fresh buffer, for a new connection.
    void reset();

private:
    QByteArray lines;
    QElapsedTimer since;
};

#endif
