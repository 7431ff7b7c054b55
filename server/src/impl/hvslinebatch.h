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
    // The longest that the ACK of a request queued for the host waits, once the thread has
    // nothing else to do, for the host's answer to join it. A host that wakes and answers at
    // once takes a few dozen microseconds; a slower one must not hold the ACK back.
    static constexpr qint64 kAckHoldNs = qint64 { 100 } * 1000;

    // Appends one line, Base64url-encoding `content` first when `encode` is set.
    void append(const QByteArray& content, bool encode);
    bool isEmpty() const { return lines.isEmpty(); }
    qint64 size() const { return lines.size(); }
    // The first line held has waited kMaxDelayNs.
    bool isStale() const;
    // The lines held include the ACK of a request that the host is expected to answer.
    void expectAnswer() { answerExpected = true; }
    // How much longer the held lines may wait for that answer; 0 when they wait for none.
    qint64 answerHoldLeftNs() const;
    // Hands every held line to `device` in one write; the write's result (-1 when it failed).
    qint64 flushTo(QIODevice& device);
    // Drops the held lines, keeping the buffer.
    void discard()
    {
        lines.resize(0);
        answerExpected = false;
    }
    // Drops the held lines and starts a fresh buffer, for a new connection.
    void reset();

private:
    QByteArray lines;
    QElapsedTimer since;
    bool answerExpected = false;
};

#endif
