#ifndef HVCLIENTMSG_H
#define HVCLIENTMSG_H

#include <QByteArray>

#include <cstdint>

#include "hvmsg.h"

// Builders for the messages that only a client originates; HvMsg's own builders cover the
// server's side. The result has no parameters yet.
namespace HvClientMsg {

// A REQ; HvClient::sendRequest stamps its id.
HvMsg makeRequest(int32_t version, const QByteArray& name);
// An SRQ, the handshake's version request.
HvMsg makeServiceRequest(int32_t id, int32_t version, const QByteArray& name);

} // namespace HvClientMsg

#endif
