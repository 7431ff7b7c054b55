/*
 * Predicts the server's reaction to a line without asking the server, as the oracle its behaviour
 * is compared with. The encoded lines share unwrapEncodedLine, which settles length, decoding and
 * tag; its Answer only lets the caller go on to the content. The first line has its own path,
 * since a raw prefix precedes its Base64url text. Decoding uses the reference functions, while the
 * message fields are read through HvMsg.
 */
#include "fuzzjudge.h"

#include <cstring>

#include "fuzzhost.h"
#include "hvwire.h"
#include "wirereference.h"

namespace {

bool overLimit(const QByteArray& line)
{
    // Measured before trimming, so surrounding blanks count: 4096 bytes pass, 4097 do not.
    return line.size() > FuzzHost::kMaxLineSize;
}

// The JSON text after the format tag, or nothing when the payload does not start with the tag.
bool tagged(const QByteArray& payload, QByteArray* json)
{
    // The empty check comes first because the next test reads byte 0. A payload of the tag alone
    // passes and leaves an empty text.
    if (payload.isEmpty() || payload[0] != HvWire::kFormatTag)
        return false;
    *json = payload.mid(1);
    return true;
}

// The client's version list, when the request carries one that is all I32 items.
bool offeredVersions(const HvMsg& request, QList<int32_t>* versions)
{
    if (!request.isArray("version"))
        return false;
    int32_t err = 0;
    const int32_t size = request.getArraySize("version", &err);
    // Stops at the first item that is not an I32. Items appended until then stay in the list, so
    // it is only meaningful when the result is true.
    for (int32_t i = 0; i < size && err == 0; ++i)
        versions->append(request.getArrayItemI32("version", i, &err));
    return err == 0;
}

int32_t largestCommon(const QList<int32_t>& host, const QList<int32_t>& client)
{
    // Zero stands for no common version, so an offered 0 or negative number can never be agreed.
    // Host {1, 2, 3} and client {2, 3, 7} give 3.
    int32_t best = 0;
    for (const int32_t version : host) {
        if (client.contains(version) && version > best)
            best = version;
    }
    return best;
}

} // namespace

QByteArray payloadOf(const QByteArray& line)
{
    return referenceFromBase64Url(referenceTrimmed(line));
}

namespace {

// What every encoded line goes through before its content is judged: the line limit, the
// decoding, an empty payload that is skipped, and the format tag. Answer means: judge `rest`.
Reaction unwrapEncodedLine(const QByteArray& line, QByteArray* rest)
{
    // The limit goes first: an overlong line closes the connection even if it would decode to
    // nothing.
    if (overLimit(line))
        return Reaction::Close;
    const QByteArray payload = payloadOf(line);
    if (payload.isEmpty())
        return Reaction::Nothing;
    return tagged(payload, rest) ? Reaction::Answer : Reaction::Close;
}

} // namespace

Reaction judgeFirstLine(const QByteArray& line)
{
    if (overLimit(line))
        return Reaction::Close;
    const QByteArray text = referenceTrimmed(line);
    const int prefix = int(std::strlen(HvWire::kProtocolPrefix));
    // The decoded remainder must be exactly one byte, so anything after the tag closes the
    // connection.
    const bool valid = text.startsWith(HvWire::kProtocolPrefix)
        && referenceFromBase64Url(text.mid(prefix)) == QByteArray(1, HvWire::kFormatTag);
    return valid ? Reaction::Answer : Reaction::Close;
}

Reaction judgeRevisionLine(const QByteArray& line)
{
    QByteArray rest;
    const Reaction framing = unwrapEncodedLine(line, &rest);
    if (framing != Reaction::Answer)
        return framing;
    return rest == HvWire::kProtocolRevision ? Reaction::Answer : Reaction::Close;
}

Reaction judgeVersionLine(const QByteArray& line, const QList<int32_t>& hostVersions, HvMsg* request, int32_t* agreed)
{
    QByteArray json;
    const Reaction framing = unwrapEncodedLine(line, &json);
    if (framing != Reaction::Answer)
        return framing;
    request->fromJson(json);
    QList<int32_t> offered;
    // An empty array gets through here, but then has no version in common and closes below.
    if (request->type() != SRQ || request->name() != "version" || !offeredVersions(*request, &offered))
        return Reaction::Close;
    *agreed = largestCommon(hostVersions, offered);
    return *agreed != 0 ? Reaction::Answer : Reaction::Close;
}

Reaction judgeMessageLine(const QByteArray& line, int32_t agreedVersion, HvMsg* msg)
{
    QByteArray json;
    const Reaction framing = unwrapEncodedLine(line, &json);
    if (framing != Reaction::Answer)
        return framing;
    msg->fromJson(json);
    // The switch goes by the type that fromJson left in the record; a type not listed closes the
    // connection.
    switch (msg->type()) {
    case REQ:
        return msg->version() == agreedVersion ? Reaction::Answer : Reaction::Close;
    case ACK:
    case ALI:
    case SRQ:
    case SRS:
    case SSI:
        return Reaction::Nothing;
    default:
        return Reaction::Close;
    }
}
