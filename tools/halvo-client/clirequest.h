#ifndef CLIREQUEST_H
#define CLIREQUEST_H

#include <QByteArray>
#include <QList>

#include <cstdint>

#include "hvmsg.h"

// A REQ with id 0 (HvClient::sendRequest stamps the id) and the given header and parameters.
HvMsg makeCliRequest(int32_t version, const QByteArray& name, const picojson::object& params);

// Collects key=kind:value arguments (see parseParam) into holder's parameters.
bool parseParams(const QList<QByteArray>& args, HvMsg* holder, QByteArray* error);

enum class CliLine { Skip, Request, Bad };

// One line of a request stream. Empty lines and lines starting with '#' are skipped. A line
// starting with '{' is the JSON object of a REQ in which "qiv", "type", "id" and "ver" may be
// left out ("ver" then is defaultVersion; the id is replaced on sending anyway). Any other line
// is NAME key=kind:value ..., split into words as a shell would.
CliLine parseRequestLine(const QByteArray& line, int32_t defaultVersion, HvMsg* request, QByteArray* error);

// The names of the request's parameters whose value no host reader reads: in a JSON line a
// value must carry its kind ("(I32)5", ["(I64)1","(I64)2"]); an untagged number or text, an
// unknown tag, an object or an array of mixed kinds reaches the host as a value of no kind.
QList<QByteArray> unreadableParams(const HvMsg& request);

#endif
