// One client's connection: its socket, what was read and not yet handled, what waits to be written.
#include "hvsclientlink.h"

#include <QAbstractSocket>
#include <QTimer>

#include <utility>

#include "hvspeersocket.h"

HvClientLink::HvClientLink(HvPeerSocket* peer, qint64 lineLimit, qint64 unsentLimit)
    : socket(peer)
    , maxLineSize(lineLimit)
    , maxUnsentBytes(unsentLimit)
{
    unsentLines.reset();
    backlogTimer.invalidate();
}

bool HvClientLink::fetchLine()
{
    // More is read only when no complete line is held, so with the line limit this bounds what a
    // connection holds, and TCP pushes back on a client that sends more than the server takes. A
    // long line may take several reads.
    while (!received.hasLine() && !readFailed && received.pending() <= maxLineSize) {
        const HvPeerSocket::ReadResult result = socket->readInto(received);
        if (result == HvPeerSocket::ReadResult::Failed) {
            readFailed = true;
        }
        if (result != HvPeerSocket::ReadResult::Data) {
            break;
        }
    }
    return received.hasLine();
}

bool HvClientLink::lineMayBeBuffered() const
{
    return received.hasLine() || socket->mayHoldMore();
}

bool HvClientLink::clientEnded() const
{
    return socket->endOfStream();
}

bool HvClientLink::writeNow(const QByteArray& line)
{
    // A write that fails is the caller's to handle, not the socket's reports.
    const bool wasOwnCall = std::exchange(ownCall, true);
    QByteArray terminated = line;
    terminated.append('\n');
    const bool written = socket->write(terminated) >= 0 && socket->state() == QAbstractSocket::ConnectedState;
    ownCall = wasOwnCall;
    return written;
}

bool HvClientLink::writeHeldLines()
{
    // A write that fails ends the connection with the code of what was written: the socket's
    // own reports of it are not the cause.
    const bool wasOwnCall = std::exchange(ownCall, true);
    bool written = unsentLines.isEmpty() || unsentLines.flushTo(*socket) >= 0;
    // Hands the lines to the kernel now rather than on the next pass of the event loop.
    if (written && socket->bytesToWrite() > 0) {
        socket->flush();
    }
    written = written && socket->state() == QAbstractSocket::ConnectedState;
    ownCall = wasOwnCall;
    return written;
}

qint64 HvClientLink::unsentBytes() const
{
    return unsentLines.size() + socket->bytesToWrite();
}

void HvClientLink::close()
{
    const bool wasOwnCall = std::exchange(ownCall, true);
    // Lines already accepted still leave before the connection closes; the socket's own
    // buffer is written before it closes.
    if (!unsentLines.isEmpty() && socket->state() == QAbstractSocket::ConnectedState) {
        unsentLines.flushTo(*socket);
    }
    unsentLines.discard();
    socket->disconnectFromHost();
    ownCall = wasOwnCall;
}

void HvClientLink::retireSocket(QObject* receiver, qint64 flushLimitMs)
{
    socket->disconnect(receiver);
    if (socket->state() == QAbstractSocket::ClosingState) {
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(flushLimitMs, socket, &QAbstractSocket::abort);
    } else {
        socket->abort();
        delete socket;
    }
}

void HvClientLink::finishClosing(qint64 flushLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    // Deleting the socket would discard what it still holds for a client that reads.
    while (socket->state() == QAbstractSocket::ClosingState && !clock.hasExpired(flushLimitMs)) {
        socket->waitForDisconnected(static_cast<int>(flushLimitMs - clock.elapsed()));
    }
}
