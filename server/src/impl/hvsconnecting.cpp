// The connecting states: each handshake line read, judged by the handshake and answered; the
// answer's leaving the socket moves the state on.
#include "hvlog.h"
#include "hvsimpl.h"
#include "hvstimeofday.h"

void HvServer::fsmOnEvent_SocketBytesWritten()
{
    if (traceMessages) {
        HV_LOG(INFO, "HvServer::fsmOnEvent_SocketBytesWritten") << "(bytes written at " << hvTimeOfDayText() << ")";
    }
    guardState();
    const bool allWritten = link && link->socket->bytesToWrite() == 0;
    switch (state) {
    case Connecting2:
        if (allWritten) {
            changeState(Connecting3);
            doPostReadyReadIfBuffered();
        }
        break;
    case Connecting4:
        if (allWritten) {
            changeState(Connecting5);
            doPostReadyReadIfBuffered();
        }
        break;
    case Connecting6:
        if (allWritten) {
            connectingTimer.invalidate();
            sendTimer.start();
            receiveTimer.start();
            changeState(Connected);
            doNotifyServerConnected();
            doPostReadyReadIfBuffered();
        }
        break;
    case Connected:
        // A message counts as delivered only through the client's ACK.
        doResumeReadingIfDrained();
        break;
    default:
        break;
    }
}

bool HvServer::doAwaitFirstLine()
{
    // The first line may come in several segments: it is judged once it is complete.
    int32_t err = 0;
    if (hasLineToRead(&err)) {
        return true;
    }
    if (err != 0) {
        doConnectingError(HvHandshake::ReadFailed);
    }
    return false;
}

void HvServer::doHandshakeExchange(HvHandshake::Exchange exchange, State answered)
{
    for (;;) {
        int32_t err = 0;
        const QByteArray line = readLineFromSocket(&err, false);
        const HvHandshake::Step step =
            err != 0 ? HvHandshake::Step { HvHandshake::ReadFailed, QByteArray() } : handshake.step(exchange, line);
        switch (step.result) {
        case HvHandshake::Waiting:
            // An empty line is consumed; a line behind it must not wait for more data.
            if (link->lineMayBeBuffered()) {
                continue;
            }
            return;
        case HvHandshake::Done:
            doAnswerHandshake(step.answer, answered);
            return;
        default:
            noteEndReason(handshake.refusal(exchange, step.result) + ": " + reasonLine(line));
            doConnectingError(step.result);
            return;
        }
    }
}

void HvServer::doAnswerHandshake(const QByteArray& answer, State answered)
{
    if (writeLineToSocket(answer, false) != 0) {
        noteEndReason("Handshake answer could not be written: " + socketErrorText());
        doAbandonHandshake();
        return;
    }
    changeState(answered);
    // An unbuffered socket reports no bytesWritten() for what the system took at once. The
    // answer has left: the handshake moves on now, before the client can act on it.
    if (link->socket->bytesToWrite() == 0) {
        fsmOnEvent_SocketBytesWritten();
    }
}

void HvServer::doConnectingError(int32_t code)
{
    // "recieving" is the required text of this line.
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Connecting error (recieving, " << code << ")";
    doAbandonHandshake();
}
