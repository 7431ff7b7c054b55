#ifndef HANDSHAKELINES_H
#define HANDSHAKELINES_H

#include <QByteArray>
#include <QVector>

#include <cstdint>

#include "hvmsg.h"

// The client's handshake lines, built by hand so that a test can send them in any framing.
namespace HandshakeLines {

// The raw first line, qiv_YQ.
QByteArray first();
// The payload of the second line: the format tag and the protocol revision.
QByteArray revisionPayload();
// An SRQ named "version" whose parameter "version" is the I32 array of versions.
HvMsg versionRequest(int32_t id, const QVector<int32_t>& versions, int32_t versionField = 0);
// The format tag followed by the message's JSON text.
QByteArray payloadOf(const HvMsg& msg);
// The Base64url line (without its line feed) of a payload.
QByteArray encoded(const QByteArray& payload);

} // namespace HandshakeLines

#endif
