#include "hvmsg.h"

#include <cstring>
#include <string>

#include "hvbase64.h"
#include "hvmsgwalk.h"

namespace {

constexpr std::size_t kTagSize = 5;
constexpr const char* kTagI32 = "(I32)";
constexpr const char* kTagI64 = "(I64)";
constexpr const char* kTagStr = "(STR)";
constexpr const char* kTagBin = "(BIN)";

std::string taggedText(const char* tag, const QByteArray& text)
{
    std::string tagged(tag, kTagSize);
    tagged.append(text.constData(), static_cast<std::size_t>(text.size()));
    return tagged;
}

picojson::value taggedValue(const char* tag, const QByteArray& text)
{
    return picojson::value(taggedText(tag, text));
}

// The Base64 text is written behind its tag at once: a large parameter is not staged twice.
picojson::value binValue(const QByteArray& data)
{
    std::string tagged(kTagBin, kTagSize);
    tagged.resize(kTagSize + static_cast<std::size_t>(HvBase64::encodedSize(data.size(), HvBase64::Form::Standard)));
    HvBase64::encode(data.constData(), data.size(), &tagged[kTagSize], HvBase64::Form::Standard);
    return picojson::value(std::move(tagged));
}

picojson::array& arrayAt(picojson::value& slot)
{
    if (!slot.is<picojson::array>()) {
        slot = picojson::value(picojson::array());
    }
    return slot.get<picojson::array>();
}

const picojson::value* findParam(const picojson::object& params, const QByteArray& name)
{
    const auto it = params.find(name.toStdString());
    return it == params.end() ? nullptr : &it->second;
}

const picojson::array* findArray(const picojson::object& params, const QByteArray& name)
{
    const picojson::value* value = findParam(params, name);
    if (value == nullptr || !value->is<picojson::array>()) {
        return nullptr;
    }
    return &value->get<picojson::array>();
}

// The value's text when it is a string that starts with the tag; nullptr otherwise.
const std::string* taggedString(const picojson::value* value, const char* tag)
{
    if (value == nullptr || !value->is<std::string>()) {
        return nullptr;
    }
    const std::string& text = value->get<std::string>();
    if (text.size() < kTagSize || text.compare(0, kTagSize, tag) != 0) {
        return nullptr;
    }
    return &text;
}

const std::string* taggedParam(const picojson::object& params, const QByteArray& name, const char* tag)
{
    return taggedString(findParam(params, name), tag);
}

const std::string* taggedItem(const picojson::object& params, const QByteArray& name, int32_t index, const char* tag)
{
    const picojson::array* items = findArray(params, name);
    if (items == nullptr || index < 0 || static_cast<std::size_t>(index) >= items->size()) {
        return nullptr;
    }
    return taggedString(&(*items)[static_cast<std::size_t>(index)], tag);
}

HvParamKind scalarKind(const picojson::value& value)
{
    const struct
    {
        const char* tag;
        HvParamKind kind;
    } tags[] = {
        { kTagI32, HvParamKind::I32 },
        { kTagI64, HvParamKind::I64 },
        { kTagStr, HvParamKind::Str },
        { kTagBin, HvParamKind::Bin },
    };
    for (const auto& row : tags) {
        if (taggedString(&value, row.tag) != nullptr) {
            return row.kind;
        }
    }
    return HvParamKind::Other;
}

// An array is of one kind only when every item can be read with that kind's item getter.
HvParamKind arrayKind(const picojson::array& items)
{
    if (items.empty()) {
        return HvParamKind::EmptyArray;
    }
    const HvParamKind first = scalarKind(items.front());
    std::size_t walked = 0;
    while (walked < items.size() && scalarKind(items[walked]) == first) {
        ++walked;
    }
    hvMsgCountWalk(walked);
    if (walked < items.size()) {
        return HvParamKind::Other;
    }
    switch (first) {
    case HvParamKind::I32:
        return HvParamKind::I32Array;
    case HvParamKind::I64:
        return HvParamKind::I64Array;
    case HvParamKind::Str:
        return HvParamKind::StrArray;
    case HvParamKind::Bin:
        return HvParamKind::BinArray;
    default:
        return HvParamKind::Other;
    }
}

void fail(int32_t* err)
{
    if (err != nullptr) {
        *err = -1;
    }
}

// Values are read as C strings: everything from the first NUL byte on is ignored.
QByteArray payload(const std::string& tagged)
{
    return QByteArray(tagged.c_str() + kTagSize);
}

int32_t toI32(const QByteArray& text)
{
    return text.toInt(nullptr, 10);
}

int64_t toI64(const QByteArray& text)
{
    return text.toLongLong(nullptr, 10);
}

QByteArray toStr(const QByteArray& text)
{
    return text;
}

// Decoded where the text lies, up to its first NUL byte like every other value.
QByteArray binPayload(const std::string& tagged)
{
    const char* text = tagged.c_str() + kTagSize;
    const std::size_t size = std::strlen(text);
    QByteArray bytes(static_cast<int>(size * 3 / 4), Qt::Uninitialized);
    bytes.truncate(
        static_cast<int>(HvBase64::decode(text, static_cast<qsizetype>(size), bytes.data(), HvBase64::Form::Standard)));
    return bytes;
}

template <typename T, typename Convert> T readTagged(const std::string* tagged, int32_t* err, Convert convert)
{
    if (tagged == nullptr) {
        fail(err);
        return T();
    }
    return convert(payload(*tagged));
}

QByteArray readBin(const std::string* tagged, int32_t* err)
{
    if (tagged == nullptr) {
        fail(err);
        return QByteArray();
    }
    return binPayload(*tagged);
}

} // namespace

void HvMsg::clear()
{
    *this = HvMsg();
}

void HvMsg::assignReply(int32_t type, const HvMsg& src, int32_t errCode, const QByteArray& errText)
{
    HvMsg reply;
    reply.typeField = type;
    reply.versionField = src.versionField;
    reply.nameField = src.nameField;
    reply.reqIdField = src.idField;
    reply.connectionField = src.connectionField;
    reply.errCodeField = errCode;
    reply.errTextField = errText;
    *this = std::move(reply);
}

picojson::value& HvMsg::paramSlot(const QByteArray& name)
{
    const auto slot = paramsField.try_emplace(name.toStdString());
    if (slot.second) {
        nameIndex.reset();
    }
    return slot.first->second;
}

void HvMsg::makeResponse(const HvMsg& req, int32_t errCode, const QByteArray& errText)
{
    if (req.typeField != REQ) {
        clear();
        return;
    }
    assignReply(RES, req, errCode, errText);
}

void HvMsg::makeAck(const HvMsg& msg, int32_t errCode, const QByteArray& errText)
{
    if (msg.typeField == None || msg.typeField == ACK) {
        clear();
        return;
    }
    assignReply(ACK, msg, errCode, errText);
}

void HvMsg::makeServiceResponse(const HvMsg& srq, int32_t errCode, const QByteArray& errText)
{
    if (srq.typeField != SRQ) {
        clear();
        return;
    }
    assignReply(SRS, srq, errCode, errText);
}

void HvMsg::makeAlive()
{
    clear();
    typeField = ALI;
}

void HvMsg::makeSignal(int32_t version, const QByteArray& name)
{
    HvMsg signal;
    signal.typeField = SIG;
    signal.versionField = version;
    signal.nameField = name;
    *this = std::move(signal);
}

void HvMsg::makeLink(int32_t version)
{
    clear();
    typeField = LNK;
    versionField = version;
}

void HvMsg::makeBreak(int32_t errCode, const QByteArray& errText)
{
    HvMsg brk;
    brk.typeField = BRK;
    brk.errCodeField = errCode;
    brk.errTextField = errText;
    *this = std::move(brk);
}

void HvMsg::setParamI32(const QByteArray& name, int32_t value)
{
    paramSlot(name) = taggedValue(kTagI32, QByteArray::number(value));
}

void HvMsg::setParamI64(const QByteArray& name, int64_t value)
{
    paramSlot(name) = taggedValue(kTagI64, QByteArray::number(static_cast<qlonglong>(value)));
}

void HvMsg::setParamStr(const QByteArray& name, const QByteArray& text)
{
    paramSlot(name) = taggedValue(kTagStr, text);
}

void HvMsg::setParamBin(const QByteArray& name, const QByteArray& data)
{
    paramSlot(name) = binValue(data);
}

void HvMsg::setEmptyArray(const QByteArray& name)
{
    paramSlot(name) = picojson::value(picojson::array());
}

void HvMsg::addArrayItemI32(const QByteArray& name, int32_t value)
{
    arrayAt(paramSlot(name)).push_back(taggedValue(kTagI32, QByteArray::number(value)));
}

void HvMsg::addArrayItemI64(const QByteArray& name, int64_t value)
{
    arrayAt(paramSlot(name)).push_back(taggedValue(kTagI64, QByteArray::number(static_cast<qlonglong>(value))));
}

void HvMsg::addArrayItemStr(const QByteArray& name, const QByteArray& text)
{
    arrayAt(paramSlot(name)).push_back(taggedValue(kTagStr, text));
}

void HvMsg::addArrayItemBin(const QByteArray& name, const QByteArray& data)
{
    arrayAt(paramSlot(name)).push_back(binValue(data));
}

bool HvMsg::isParamI32(const QByteArray& name) const
{
    return taggedParam(paramsField, name, kTagI32) != nullptr;
}

bool HvMsg::isParamI64(const QByteArray& name) const
{
    return taggedParam(paramsField, name, kTagI64) != nullptr;
}

bool HvMsg::isParamStr(const QByteArray& name) const
{
    return taggedParam(paramsField, name, kTagStr) != nullptr;
}

bool HvMsg::isParamBin(const QByteArray& name) const
{
    return taggedParam(paramsField, name, kTagBin) != nullptr;
}

bool HvMsg::isArray(const QByteArray& name) const
{
    return findArray(paramsField, name) != nullptr;
}

int32_t HvMsg::getParamI32(const QByteArray& name, int32_t* err) const
{
    return readTagged<int32_t>(taggedParam(paramsField, name, kTagI32), err, toI32);
}

int64_t HvMsg::getParamI64(const QByteArray& name, int32_t* err) const
{
    return readTagged<int64_t>(taggedParam(paramsField, name, kTagI64), err, toI64);
}

QByteArray HvMsg::getParamStr(const QByteArray& name, int32_t* err) const
{
    return readTagged<QByteArray>(taggedParam(paramsField, name, kTagStr), err, toStr);
}

QByteArray HvMsg::getParamBin(const QByteArray& name, int32_t* err) const
{
    return readBin(taggedParam(paramsField, name, kTagBin), err);
}

int32_t HvMsg::getArraySize(const QByteArray& name, int32_t* err) const
{
    const picojson::array* items = findArray(paramsField, name);
    if (items == nullptr) {
        fail(err);
        return 0;
    }
    return static_cast<int32_t>(items->size());
}

int32_t HvMsg::getArrayItemI32(const QByteArray& name, int32_t index, int32_t* err) const
{
    return readTagged<int32_t>(taggedItem(paramsField, name, index, kTagI32), err, toI32);
}

int64_t HvMsg::getArrayItemI64(const QByteArray& name, int32_t index, int32_t* err) const
{
    return readTagged<int64_t>(taggedItem(paramsField, name, index, kTagI64), err, toI64);
}

QByteArray HvMsg::getArrayItemStr(const QByteArray& name, int32_t index, int32_t* err) const
{
    return readTagged<QByteArray>(taggedItem(paramsField, name, index, kTagStr), err, toStr);
}

QByteArray HvMsg::getArrayItemBin(const QByteArray& name, int32_t index, int32_t* err) const
{
    return readBin(taggedItem(paramsField, name, index, kTagBin), err);
}

HvReadFault HvMsg::readFault(const QByteArray& name, const int32_t* index) const
{
    if (isEmpty()) {
        return HvReadFault::NoMessage;
    }
    // A lookup, not paramKind(): that one steps through every item of an array.
    const picojson::value* value = findParam(paramsField, name);
    if (value == nullptr) {
        return HvReadFault::Missing;
    }
    if (index != nullptr && value->is<picojson::array>()
        && (*index < 0 || static_cast<std::size_t>(*index) >= value->get<picojson::array>().size())) {
        return HvReadFault::IndexOutOfRange;
    }
    return HvReadFault::WrongKind;
}

QList<QByteArray> HvMsg::paramNames() const
{
    QList<QByteArray> names;
    names.reserve(static_cast<int>(paramsField.size()));
    for (const auto& param : paramsField) {
        names.append(QByteArray::fromStdString(param.first));
    }
    return names;
}

int32_t HvMsg::paramCount() const
{
    return static_cast<int32_t>(paramsField.size());
}

QByteArray HvMsg::paramName(int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= paramsField.size()) {
        return QByteArray();
    }
    return QByteArray::fromStdString(nameIndex.nameAt(paramsField, static_cast<std::size_t>(index)));
}

HvParamKind HvMsg::paramKind(const QByteArray& name) const
{
    const picojson::value* value = findParam(paramsField, name);
    if (value == nullptr) {
        return HvParamKind::None;
    }
    if (value->is<picojson::array>()) {
        return arrayKind(value->get<picojson::array>());
    }
    return scalarKind(*value);
}
