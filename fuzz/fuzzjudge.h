#ifndef FUZZJUDGE_H
#define FUZZJUDGE_H

#include <QByteArray>
#include <QList>

#include <cstdint>

#include "hvmsg.h"

// How the server must react to one complete line it reads (the line as it is on the wire, without
// its line feed), judged from the protocol's rules alone. In every state a line longer than the
// server's limit (FuzzHost::kMaxLineSize) drops the connection.
enum class Reaction {
    Nothing, // no payload, or a message taken silently: no answer, the state stays
    Answer, // the exchange's answer, or the ACK of a request
    Close, // the connection is dropped
};

// The payload of an encoded line: trimmed, then Base64url-decoded.
QByteArray payloadOf(const QByteArray& line);

// First exchange: the raw line "qiv_" followed by the Base64url of the format tag alone.
Reaction judgeFirstLine(const QByteArray& line);
// Second exchange: the format tag and the protocol revision.
Reaction judgeRevisionLine(const QByteArray& line);
// Third exchange: an SRQ "version" whose I32 array shares a version with the host's list. On an
// answer, *request is the request and *agreed the largest version in common.
Reaction judgeVersionLine(const QByteArray& line, const QList<int32_t>& hostVersions, HvMsg* request, int32_t* agreed);
// Connected: a request of the agreed version is answered by its ACK (*msg is the request); an ACK,
// keep-alive or service message, or a line without payload, is taken silently; anything else
// drops the connection.
Reaction judgeMessageLine(const QByteArray& line, int32_t agreedVersion, HvMsg* msg);

#endif
