#ifndef HVCLIENTMSG_H
#define HVCLIENTMSG_H

#include "hvmsg.h"

#include <QByteArray>

#include <cstdint>

// Builders for the messages that only a client originates; HvMsg's own builders cover the
// server's side. The result has no parameters yet.
namespace HvClientMsg {

// A REQ; HvClient::sendRequest stamps its id.
HvMsg makeRequest(int32_t version, const QByteArray& name);
// An SRQ, the handshake's version request.
HvMsg makeServiceRequest(int32_t id, int32_t version, const QByteArray& name);

// The id the server gives the user message it sends after the one with id `last`: even ids
// 2, 4, ..., 2147483646, then 2 again.
int32_t nextServerMsgId(int32_t last);

} // namespace HvClientMsg

#endif
