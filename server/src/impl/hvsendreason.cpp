// Why a link ended, for the operator and the host: one line in words with the figures, and the
// same words in the BRK notice.
#include <QAbstractSocket>

#include "hvlog.h"
#include "hvlogescape.h"
#include "hvsimpl.h"

void HvServer::noteEndReason(const QByteArray& reason, bool ordinary)
{
    if (!endReason.isEmpty()) {
        return;
    }
    endReason = reason;
    endReasonOrdinary = ordinary;
}

void HvServer::doLogEndReason()
{
    if (endReasonOrdinary) {
        HV_LOG(INFO, "HvServer::doLogEndReason") << endReason;
    } else {
        HV_LOG(WARNING, "HvServer::doLogEndReason") << endReason;
    }
}

QByteArray HvServer::dropReason(int32_t code) const
{
    switch (code) {
    case HVS_BRK_STOPPED:
        return "Stopped by the host";
    case HVS_BRK_DISCONNECTED:
        return "Client closed the connection";
    case HVS_BRK_SEND_FAILED:
        return "Writing to the client failed: " + socketErrorText();
    case HVS_BRK_KEEPALIVE_FAILED:
        return "Keep-alive could not be written: " + socketErrorText();
    case HVS_BRK_SILENCE:
        return "No complete message from the client for " + QByteArray::number(kReceiveTimeoutMs) + " ms";
    default:
        return "Line is not a message";
    }
}

QByteArray HvServer::readFailureReason() const
{
    // The client's reset is what the system reports as the remote side closing.
    if (link && link->socket->error() == QAbstractSocket::RemoteHostClosedError) {
        return "Client reset the connection";
    }
    return "Reading from the client failed: " + socketErrorText();
}

QByteArray HvServer::reasonLine(const QByteArray& line)
{
    return hvLogEscaped(line.left(kReasonLineBytes));
}
