#ifndef HVSOUTGOINGIDS_H
#define HVSOUTGOINGIDS_H

#include <cstdint>

// The ids of the host's messages and what the client has acknowledged of them. Only the last
// message sent is tracked: there is no resending and no list of pending messages. Nothing here
// starts again with a new connection: the client's ACKs name ids of this one counter.
class HvOutgoingIds
{
public:
    static constexpr int32_t kLargestMsgId = 2147483646;

    // The next id: even, never 0, and 2 again after kLargestMsgId.
    int32_t stampNext();
    // The message with this id has been handed to the socket.
    void markSent(int32_t id) { lastSentMsgId = id; }
    // The client's ACK names `reqId`, whatever was sent.
    void acknowledge(int32_t reqId) { lastAckedMsgId = reqId; }
    // Only the last ACK received counts, so an earlier message's late ACK leaves this true.
    bool hasUndelivered() const { return lastSentMsgId != lastAckedMsgId; }
    // Lets a test reach the wrap-around without a billion sends.
    void setCounter(int32_t value) { msgIdCounter = value; }

private:
    int32_t msgIdCounter = 0;
    int32_t lastSentMsgId = 0;
    int32_t lastAckedMsgId = 0;
};

#endif
