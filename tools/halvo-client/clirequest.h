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

#endif
