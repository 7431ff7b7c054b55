/*
 * Builds messages and stores and reads their parameters. A scalar is kept as a string made of a
 * five-character tag and its text (decimal, plain or Base64), and an array as a picojson array of
 * such strings. Setters reach their value through paramSlot(); getters look the name up, check the
 * tag and convert what follows it. The lookup helpers turn every kind of refusal into nullptr,
 * which the getters report as -1 in *err, and readFault() finds the reason afterwards.
 */
#include "hvmsg.h"

#include <cstring>
#include <string>

#include "hvbase64.h"
#include "hvdecimal.h"
#include "hvmsgwalk.h"

namespace {

// Tags are copied, compared and skipped by this length, not by their own, so a further tag must
// have five characters too.
constexpr std::size_t kTagSize = 5;
constexpr const char* kTagI32 = "(I32)";
constexpr const char* kTagI64 = "(I64)";
constexpr const char* kTagStr = "(STR)";
constexpr const char* kTagBin = "(BIN)";

picojson::value taggedValue(const char* tag, HvByteView text)
{
    std::string tagged;
    tagged.reserve(kTagSize + text.size());
    tagged.append(tag, kTagSize).append(text.view());
    return picojson::value(std::move(tagged));
}

// The number's text is written behind its tag where it is made, with no text of its own.
picojson::value numberValue(const char* tag, int64_t value)
{
    // The buffer has room for the tag and the longest number. The string is built from the counted
    // size, not from a terminator: -7 as I32 gives "(I32)-7", size 7.
    char text[kTagSize + HvDecimal::kMaxText];
    std::memcpy(text, tag, kTagSize);
    const std::size_t size = kTagSize + HvDecimal::write(value, text + kTagSize);
    return picojson::value(std::string(text, size));
}

// The Base64 text is written behind its tag at once: a large parameter is not staged twice.
picojson::value binValue(HvByteView data)
{
    const auto size = static_cast<qsizetype>(data.size());
    std::string tagged(kTagBin, kTagSize);
    // The string gets its final length first because encode() writes straight into it. Three bytes
    // of data become four characters, nine with the tag.
    tagged.resize(kTagSize + static_cast<std::size_t>(HvBase64::encodedSize(size, HvBase64::Form::Standard)));
    HvBase64::encode(data.data(), size, &tagged[kTagSize], HvBase64::Form::Standard);
    return picojson::value(std::move(tagged));
}

// Makes the slot an array if it is not one yet. A scalar stored there before is dropped, and the
// null value of a new slot becomes an empty array.
picojson::array& arrayAt(picojson::value& slot)
{
    if (!slot.is<picojson::array>()) {
        slot = picojson::value(picojson::array());
    }
    return slot.get<picojson::array>();
}

// The map's keys are std::string and its order takes no other key type; a short name's key fits
// inside the string object, so the lookup allocates nothing.
const picojson::value* findParam(const picojson::object& params, HvByteView name)
{
    // The result points into the map, so it must not be kept past a change to that parameter.
    const auto it = params.find(std::string(name.view()));
    return it == params.end() ? nullptr : &it->second;
}

const picojson::array* findArray(const picojson::object& params, HvByteView name)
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
    // A string that is just the tag passes: "(STR)" is a valid parameter with empty text.
    if (text.size() < kTagSize || text.compare(0, kTagSize, tag) != 0) {
        return nullptr;
    }
    return &text;
}

const std::string* taggedParam(const picojson::object& params, HvByteView name, const char* tag)
{
    return taggedString(findParam(params, name), tag);
}

const std::string* taggedItem(const picojson::object& params, HvByteView name, int32_t index, const char* tag)
{
    // A missing name, a value that is no array, a bad index and a wrong tag all give the same
    // nullptr here.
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
    // A value that is not a string fails each of these checks and ends as Other.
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
    // The first item is compared with itself, so at least one is counted. For I32, I32, Str the
    // walk stops at 2 of 3 and the array is Other.
    std::size_t walked = 0;
    while (walked < items.size() && scalarKind(items[walked]) == first) {
        ++walked;
    }
    // Counted before the early return, so that walks broken off by a mixed array are included.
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
    // Reached when the items agree only in being unreadable, such as an array of plain JSON
    // numbers.
    default:
        return HvParamKind::Other;
    }
}

// Callers may pass a null err. A successful read does not touch *err, so a caller that tests it
// must set it beforehand.
void fail(int32_t* err)
{
    if (err != nullptr) {
        *err = -1;
    }
}

// Values are read as C strings: everything from the first NUL byte on is ignored.
std::string_view payloadView(const std::string& tagged)
{
    // The view points into the tagged string and lasts no longer than it does.
    return std::string_view(tagged.c_str() + kTagSize);
}

QByteArray payload(const std::string& tagged)
{
    const std::string_view text = payloadView(tagged);
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

int32_t toI32(const std::string& tagged)
{
    return HvDecimal::toI32(payloadView(tagged));
}

int64_t toI64(const std::string& tagged)
{
    return HvDecimal::toI64(payloadView(tagged));
}

// Decoded where the text lies, up to its first NUL byte like every other value.
QByteArray binPayload(const std::string& tagged)
{
    const char* text = tagged.c_str() + kTagSize;
    const std::size_t size = std::strlen(text);
    // Four Base64 characters hold at most three bytes, so 8 characters get room for 6. The array
    // starts uninitialized, and truncate() cuts it to the count that decode() reports, which is
    // lower when the text ends in padding.
    QByteArray bytes(static_cast<int>(size * 3 / 4), Qt::Uninitialized);
    bytes.truncate(
        static_cast<int>(HvBase64::decode(text, static_cast<qsizetype>(size), bytes.data(), HvBase64::Form::Standard)));
    return bytes;
}

// The common end of the number and text getters: nullptr stands for any refusal and yields 0 or an
// empty array, otherwise the converter gets the whole string, tag included.
template <typename T, typename Convert> T readTagged(const std::string* tagged, int32_t* err, Convert convert)
{
    if (tagged == nullptr) {
        fail(err);
        return T();
    }
    return convert(*tagged);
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
    // Built aside and moved in last, because src may be this very record and its fields are still
    // being read. The reply starts with id 0 and no parameters; the id of the message it answers
    // goes into reqIdField.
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

picojson::value& HvMsg::paramSlot(HvByteView name)
{
    // try_emplace() leaves an existing value alone and reports whether the name is new. Only a new
    // name shifts positions in the sorted map: adding "a" moves "b" from index 0 to 1, so the
    // index is dropped. Overwriting a value keeps it.
    const auto slot = paramsField.try_emplace(std::string(name.view()));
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
    // Every type but None can be acknowledged, except an ACK itself, so that one acknowledgement
    // does not call forth another.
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
    // The name is copied into the new record before the old one is replaced.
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
    // The version stays 0, and that is what the JSON form then carries as "ver".
    HvMsg brk;
    brk.typeField = BRK;
    brk.errCodeField = errCode;
    brk.errTextField = errText;
    *this = std::move(brk);
}

void HvMsg::setParamI32(HvByteView name, int32_t value)
{
    // Replaces whatever the name held before, of any kind, an array included.
    paramSlot(name) = numberValue(kTagI32, value);
}

void HvMsg::setParamI64(HvByteView name, int64_t value)
{
    paramSlot(name) = numberValue(kTagI64, value);
}

void HvMsg::setParamStr(HvByteView name, HvByteView text)
{
    // The new string is complete before the old value goes, so the text may point into the value
    // being replaced.
    paramSlot(name) = taggedValue(kTagStr, text);
}

void HvMsg::setParamBin(HvByteView name, HvByteView data)
{
    paramSlot(name) = binValue(data);
}

void HvMsg::setEmptyArray(HvByteView name)
{
    // Existing items are discarded. The parameter then exists with size 0, which getArraySize()
    // reports without an error, unlike a missing name.
    paramSlot(name) = picojson::value(picojson::array());
}

void HvMsg::addArrayItemI32(HvByteView name, int32_t value)
{
    // The first call for a name creates the array, later ones append: 1 and then 2 give "(I32)1",
    // "(I32)2". Nothing stops items of different kinds from sharing an array; paramKind() then
    // says Other, while the item getters still read each item by its own tag.
    arrayAt(paramSlot(name)).push_back(numberValue(kTagI32, value));
}

void HvMsg::addArrayItemI64(HvByteView name, int64_t value)
{
    arrayAt(paramSlot(name)).push_back(numberValue(kTagI64, value));
}

void HvMsg::addArrayItemStr(HvByteView name, HvByteView text)
{
    arrayAt(paramSlot(name)).push_back(taggedValue(kTagStr, text));
}

void HvMsg::addArrayItemBin(HvByteView name, HvByteView data)
{
    arrayAt(paramSlot(name)).push_back(binValue(data));
}

bool HvMsg::isParamI32(HvByteView name) const
{
    // Judged by the tag alone; the text behind it is not parsed here.
    return taggedParam(paramsField, name, kTagI32) != nullptr;
}

bool HvMsg::isParamI64(HvByteView name) const
{
    return taggedParam(paramsField, name, kTagI64) != nullptr;
}

bool HvMsg::isParamStr(HvByteView name) const
{
    return taggedParam(paramsField, name, kTagStr) != nullptr;
}

bool HvMsg::isParamBin(HvByteView name) const
{
    return taggedParam(paramsField, name, kTagBin) != nullptr;
}

bool HvMsg::isArray(HvByteView name) const
{
    return findArray(paramsField, name) != nullptr;
}

int32_t HvMsg::getParamI32(HvByteView name, int32_t* err) const
{
    // The tag must match exactly: a value stored as I64 is refused here even if it would fit into
    // 32 bits.
    return readTagged<int32_t>(taggedParam(paramsField, name, kTagI32), err, toI32);
}

int64_t HvMsg::getParamI64(HvByteView name, int32_t* err) const
{
    return readTagged<int64_t>(taggedParam(paramsField, name, kTagI64), err, toI64);
}

QByteArray HvMsg::getParamStr(HvByteView name, int32_t* err) const
{
    return readTagged<QByteArray>(taggedParam(paramsField, name, kTagStr), err, payload);
}

QByteArray HvMsg::getParamBin(HvByteView name, int32_t* err) const
{
    return readBin(taggedParam(paramsField, name, kTagBin), err);
}

int32_t HvMsg::getArraySize(HvByteView name, int32_t* err) const
{
    // An empty array and a refusal both return 0, and only *err tells them apart.
    const picojson::array* items = findArray(paramsField, name);
    if (items == nullptr) {
        fail(err);
        return 0;
    }
    return static_cast<int32_t>(items->size());
}

int32_t HvMsg::getArrayItemI32(HvByteView name, int32_t index, int32_t* err) const
{
    return readTagged<int32_t>(taggedItem(paramsField, name, index, kTagI32), err, toI32);
}

int64_t HvMsg::getArrayItemI64(HvByteView name, int32_t index, int32_t* err) const
{
    return readTagged<int64_t>(taggedItem(paramsField, name, index, kTagI64), err, toI64);
}

QByteArray HvMsg::getArrayItemStr(HvByteView name, int32_t index, int32_t* err) const
{
    return readTagged<QByteArray>(taggedItem(paramsField, name, index, kTagStr), err, payload);
}

QByteArray HvMsg::getArrayItemBin(HvByteView name, int32_t index, int32_t* err) const
{
    return readBin(taggedItem(paramsField, name, index, kTagBin), err);
}

// Meant to be called after a getter has refused. It does not check the tag, so a readable
// parameter would also come out as WrongKind.
HvReadFault HvMsg::readFault(HvByteView name, const int32_t* index) const
{
    if (isEmpty()) {
        return HvReadFault::NoMessage;
    }
    // A lookup, not paramKind(): that one steps through every item of an array.
    const picojson::value* value = findParam(paramsField, name);
    if (value == nullptr) {
        return HvReadFault::Missing;
    }
    // An index matters only for an array: index 3 of three items is out of range, while any index
    // into a scalar falls through to WrongKind.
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
    // Positions follow the sorted map, not the order of setting: after setting "b" and then "a",
    // index 0 is "a".
    return QByteArray::fromStdString(nameIndex.nameAt(paramsField, static_cast<std::size_t>(index)));
}

HvParamKind HvMsg::paramKind(HvByteView name) const
{
    const picojson::value* value = findParam(paramsField, name);
    if (value == nullptr) {
        return HvParamKind::None;
    }
    // This path looks at the items one by one, so its cost grows with the array.
    if (value->is<picojson::array>()) {
        return arrayKind(value->get<picojson::array>());
    }
    return scalarKind(*value);
}
