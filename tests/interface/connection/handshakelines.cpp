/*
 * Builds the client's handshake text from HvWire's constants and encoders: a payload is made
 * first, then passed through encoded(), and no line feed is added, so the caller decides how the
 * bytes are framed and split.
 */
#include "handshakelines.h"

#include "hvclientmsg.h"
#include "hvwire.h"

namespace HandshakeLines {

QByteArray first()
{
    return QByteArray(HvWire::kProtocolPrefix) + encoded(QByteArray(1, HvWire::kFormatTag));
}

QByteArray revisionPayload()
{
    return HvWire::prependFormatTag(HvWire::kProtocolRevision);
}

HvMsg versionRequest(int32_t id, const QVector<int32_t>& versions, int32_t versionField)
{
    HvMsg request = HvClientMsg::makeServiceRequest(id, versionField, "version");
    // Set before the loop, so that the parameter is there even when versions is empty.
    request.setEmptyArray("version");
    for (const int32_t version : versions)
        request.addArrayItemI32("version", version);
    return request;
}

QByteArray payloadOf(const HvMsg& msg)
{
    return HvWire::prependFormatTag(msg.toJson());
}

QByteArray encoded(const QByteArray& payload)
{
    return HvWire::toBase64Url(payload);
}

} // namespace HandshakeLines
