/*
 * Writes a message as one compact JSON object. The type code decides through fieldsOf() which
 * members appear, and they are appended in alphabetical order of their keys. toJson() merely
 * passes the stored id to toJsonWithId(), so both give the same text for the same id.
 */
#include <string>

#include "hvjsonwriter.h"
#include "hvmsg.h"
#include "hvmsgfields.h"

using namespace HvMsgFields;

const char* HvMsg::typeName(int32_t type)
{
    switch (type) {
    case REQ:
        return "REQ";
    case RES:
        return "RES";
    case SIG:
        return "SIG";
    case INF:
        return "INF";
    case LNK:
        return "LNK";
    case BRK:
        return "BRK";
    case ALI:
        return "ALI";
    case ACK:
        return "ACK";
    case SRQ:
        return "SRQ";
    case SRS:
        return "SRS";
    case SSI:
        return "SSI";
    default:
        return nullptr;
    }
}

QByteArray HvMsg::toJson() const
{
    return toJsonWithId(idField);
}

QByteArray HvMsg::toJsonWithId(int32_t id) const
{
    // The empty record (type None) also has no wire name and gives an empty array here.
    const char* wireName = typeName(typeField);
    if (wireName == nullptr) {
        return QByteArray();
    }
    const unsigned fields = fieldsOf(typeField);
    // Members in the order of picojson's std::map, so that the text is what picojson would write.
    QByteArray out;
    // The 128 is for the keys, numbers and punctuation around the texts. It is only a reservation,
    // and the array still grows if escapes need more.
    out.reserve(
        128 + nameField.size() + errTextField.size() + (fields & kParams ? HvJsonWriter::sizeHint(paramsField) : 0));
    // Whichever member comes first opens the object, and later ones get a comma. An ALI has no
    // optional members and becomes {"qiv":"2.0","type":"ALI"}.
    char separator = '{';
    const auto key = [&out, &separator](const char* name) {
        out.append(separator);
        separator = ',';
        out.append('"').append(name).append("\":");
    };
    if (fields & kError) {
        key("err_code");
        HvJsonWriter::appendNumber(out, errCodeField);
        key("err_text");
        HvJsonWriter::appendString(out, errTextField.constData(), errTextField.size());
    }
    // Tests the id passed in, not idField. With id 0 a SIG omits the key, while a REQ writes
    // "id":0.
    if ((fields & kId) || ((fields & kOptionalId) && id != 0)) {
        key("id");
        HvJsonWriter::appendNumber(out, id);
    }
    if (fields & kName) {
        key("name");
        HvJsonWriter::appendString(out, nameField.constData(), nameField.size());
    }
    if (fields & kParams) {
        key("params");
        HvJsonWriter::appendObject(out, paramsField);
    }
    key("qiv");
    HvJsonWriter::appendString(out, kQiv, static_cast<int>(std::char_traits<char>::length(kQiv)));
    if (fields & kReqId) {
        key("req_id");
        HvJsonWriter::appendNumber(out, reqIdField);
    }
    key("type");
    HvJsonWriter::appendString(out, wireName, static_cast<int>(std::char_traits<char>::length(wireName)));
    if (fields & kVersion) {
        key("ver");
        HvJsonWriter::appendNumber(out, versionField);
    }
    out.append('}');
    return out;
}
