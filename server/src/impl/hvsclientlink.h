#ifndef HVSCLIENTLINK_H
#define HVSCLIENTLINK_H

#include <QByteArray>
#include <QElapsedTimer>

#include "hvslinebatch.h"
#include "hvwire.h"

class HvPeerSocket;
class QObject;

// Everything that lives exactly as long as one client's connection: its socket, the lines read
// and not yet handled with their limit, the lines held for the next write, the output bound and
// since when it has been passed, and the flags of reading. Made when the client is admitted, so a
// new connection starts with nothing of the last one; the server lets go of it when the
// connection ends.
class HvClientLink
{
public:
    HvClientLink(HvPeerSocket* peer, qint64 lineLimit, qint64 unsentLimit);

    // Reads while no complete line is held, within the line limit; true when one is held.
    bool fetchLine();
    // A line may be held, or more bytes may be read in this pass.
    bool lineMayBeBuffered() const;
    // The client has ended its stream: it sends nothing more.
    bool clientEnded() const;

    // Writes one line at once (the handshake's, whose step waits for its write); the line feed is
    // added here. False when it could not be written.
    bool writeNow(const QByteArray& line);
    // Hands the held lines to the socket in one write, then to the system; false when the
    // connection is broken.
    bool writeHeldLines();
    qint64 unsentBytes() const;
    bool isOutputBacklogged() const { return unsentBytes() > maxUnsentBytes; }
    // Graceful close: what was accepted still leaves first.
    void close();
    // Set while the server itself closes or writes to the socket: the socket's reports that this
    // causes are the caller's to handle, so each ended connection gives exactly one notice.
    bool isOwnCall() const { return ownCall; }

    // Lets `receiver` go of the socket: one that still writes what its client was sent finishes
    // that first, within `flushLimitMs`, the others are closed at once. Called when the next
    // client is admitted.
    void retireSocket(QObject* receiver, qint64 flushLimitMs);
    // Waits, within `flushLimitMs`, for the socket to finish writing before the server goes.
    void finishClosing(qint64 flushLimitMs);

    HvPeerSocket* const socket;
    // Lines read from the socket but not yet handled.
    HvLineBuffer received;
    const qint64 maxLineSize;
    // Lines of the connected state (ACKs, answers, keep-alives) not yet handed to the socket:
    // they are written together once the host has answered everything queued or the thread
    // falls idle, and at the latest HvLineBatch::kMaxDelayNs after the first of them.
    HvLineBatch unsentLines;
    const qint64 maxUnsentBytes;
    // Since when the backlog has been over the bound.
    QElapsedTimer backlogTimer;
    // Set while more than maxUnsentBytes wait to be written: lines stay in the socket until the
    // client reads, and host messages are refused.
    bool outputPaused = false;
    // Set while the incoming queue is full: lines stay in the socket until the host fetches.
    bool readingPaused = false;
    // Set when reading the socket failed: the connection is broken.
    bool readFailed = false;
    // Set when the receive loop stopped for a waiting host call.
    bool receiveYielded = false;
    // Set while every buffered line must be handled before anything else happens.
    bool drainingReceive = false;

private:
    bool ownCall = false;
};

#endif
