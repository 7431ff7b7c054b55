#ifndef HVMSGFIELDS_H
#define HVMSGFIELDS_H

#include <cstdint>

#include "hvmsg.h"

// What the JSON form of each message type carries, shared by its writer and its reader.
namespace HvMsgFields {

constexpr const char* kQiv = "2.0";
constexpr int32_t kWireTypes[] = { REQ, RES, SIG, INF, LNK, BRK, ALI, ACK, SRQ, SRS, SSI };

enum Field : unsigned {
    kId = 1u << 0,
    kVersion = 1u << 1,
    kName = 1u << 2,
    kReqId = 1u << 3,
    kError = 1u << 4,
    kParams = 1u << 5,
    // An id written only when it is not 0 and read when present: a SIG's id, which the client's
    // ACK must name, while a SIG that was never stamped keeps its id-less form.
    kOptionalId = 1u << 6,
};

// The keys that a type carries on the wire.
inline unsigned fieldsOf(int32_t type)
{
    switch (type) {
    case REQ:
    case SRQ:
        return kId | kVersion | kName | kParams;
    case RES:
    case ACK:
    case SRS:
        return kId | kVersion | kName | kReqId | kError | kParams;
    case SIG:
        return kOptionalId | kVersion | kName | kParams;
    case INF:
    case SSI:
        return kVersion | kName | kParams;
    case LNK:
        return kVersion | kParams;
    case BRK:
        return kVersion | kError | kParams;
    default:
        return 0;
    }
}

} // namespace HvMsgFields

#endif
