#include "hvclientmsg.h"

#include <string>

namespace {

// HvMsg has no setters for its header, so the record is made from its JSON form.
HvMsg makeHeaderOnly(int32_t type, int32_t id, int32_t version, const QByteArray& name)
{
    picojson::object json;
    json["qiv"] = picojson::value("2.0");
    json["type"] = picojson::value(HvMsg::typeName(type));
    json["id"] = picojson::value(double(id));
    json["ver"] = picojson::value(double(version));
    json["name"] = picojson::value(name.toStdString());
    HvMsg msg;
    msg.fromJson(QByteArray::fromStdString(picojson::value(json).serialize()));
    return msg;
}

} // namespace

namespace HvClientMsg {

HvMsg makeRequest(int32_t version, const QByteArray& name)
{
    return makeHeaderOnly(REQ, 0, version, name);
}

HvMsg makeServiceRequest(int32_t id, int32_t version, const QByteArray& name)
{
    return makeHeaderOnly(SRQ, id, version, name);
}

} // namespace HvClientMsg
