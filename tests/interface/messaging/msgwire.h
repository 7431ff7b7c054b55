#ifndef MSGWIRE_H
#define MSGWIRE_H

#include <QByteArray>

#include <cstdint>

#include "hvclient.h"
#include "hvmsg.h"

// Pieces the message tests share on top of the wire fixture.
namespace msgwire {

constexpr int kTimeoutMs = 5000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 300;

// A request with a chosen id, as a misbehaving or hand-framed client would send it.
HvMsg request(int32_t id, int32_t version, const QByteArray& name);
// The encoded line of a message, line feed included, so several can go out in one write.
QByteArray line(const HvMsg& msg);
// The exact JSON text of the ACK that the server writes for `req`.
QByteArray ackJson(const HvMsg& req);

// Reads messages until one that is not a keep-alive; its JSON text goes to *json.
HvClientStatus readSkippingAlive(HvClient& client, HvMsg* msg, QByteArray* json = nullptr, int timeoutMs = kTimeoutMs);
// Reads the next message, which must be the ACK of the request with id reqId.
bool readAck(HvClient& client, int32_t reqId);
// Sends `count` requests of version 1 named "ping" (ids 1, 3, 5, ...) in one write and reads
// their ACKs: they are then all queued.
bool queueRequests(HvClient& client, int count);
// Sends a request and reads its ACK: everything the client sent before has then been
// handled by the server. The request is queued for the host like any other.
bool roundTrip(HvClient& client, int32_t version, const QByteArray& name = "sync");

// Creates a signal with the C interface and sends it; its id goes to *id.
int32_t sendSignal(int32_t version, const char* name, int32_t* id);
// Waits until hvs_msgout_has_undelivered gives `expected`.
bool waitForUndelivered(int32_t expected, int timeoutMs = kTimeoutMs);
// Waits until hvs_get_connection_state gives `expected`.
bool waitForConnectionState(int32_t expected, int timeoutMs = kTimeoutMs);
// Takes messages from the queue until one of `type`; false when none came in time.
bool nextOfType(int32_t type, int timeoutMs = kTimeoutMs);

} // namespace msgwire

#endif
