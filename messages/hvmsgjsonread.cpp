#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "hvjsonreader.h"
#include "hvmsg.h"
#include "hvmsgfields.h"
#include "hvrecentname.h"

#ifdef PICOJSON_USE_INT64
#error "The message format holds every JSON number as a double: build without PICOJSON_USE_INT64"
#endif

using namespace HvMsgFields;

namespace {

// The message object, "params" and a parameter array need three levels; the bound only has to keep
// a hostile peer from exhausting the stack.
constexpr std::size_t kMaxDepth = 100;

enum class Presence { Optional, Required };

// What made the parse contexts refuse a text, beyond what the parser itself sees.
struct ParseRefusals
{
    // The parser ignores the result of set_number, so a refused number is only known here.
    bool number = false;
    bool depth = false;
};

// picojson's own context bounds only the nesting of arrays, not of objects, and throws on a number
// that overflows to infinity; this one bounds both kinds of nesting and refuses such numbers.
class BoundedParseContext
{
public:
    BoundedParseContext(picojson::value* target, std::size_t depthLeft, ParseRefusals* parseRefusals)
        : out(target)
        , depth(depthLeft)
        , refusals(parseRefusals)
    {
    }
    BoundedParseContext(const BoundedParseContext&) = delete;
    BoundedParseContext& operator=(const BoundedParseContext&) = delete;

    bool set_null()
    {
        *out = picojson::value();
        return true;
    }

    bool set_bool(bool b)
    {
        *out = picojson::value(b);
        return true;
    }

    bool set_number(double number)
    {
        if (!std::isfinite(number)) {
            refusals->number = true;
            return false;
        }
        *out = picojson::value(number);
        return true;
    }

    template <typename Iter> bool parse_string(picojson::input<Iter>& in)
    {
        *out = picojson::value(picojson::string_type, false);
        return picojson::_parse_string(out->get<std::string>(), in);
    }

    bool parse_array_start() { return enter(picojson::array_type); }

    template <typename Iter> bool parse_array_item(picojson::input<Iter>& in, std::size_t)
    {
        picojson::array& items = out->get<picojson::array>();
        items.push_back(picojson::value());
        BoundedParseContext item(&items.back(), depth, refusals);
        return picojson::_parse(item, in);
    }

    bool parse_array_stop(std::size_t) { return true; }

    bool parse_object_start() { return enter(picojson::object_type); }

    template <typename Iter> bool parse_object_item(picojson::input<Iter>& in, const std::string& key)
    {
        BoundedParseContext member(&out->get<picojson::object>()[key], depth, refusals);
        return picojson::_parse(member, in);
    }

    bool parse_object_stop() { return true; }

private:
    bool enter(int containerType)
    {
        if (depth == 0) {
            refusals->depth = true;
            return false;
        }
        --depth;
        *out = picojson::value(containerType, false);
        return true;
    }

    picojson::value* out;
    std::size_t depth;
    ParseRefusals* refusals;
};

// The members of the message object that the record reads. Every other member is parsed as
// strictly and dropped, so the object needs no map of its own; a repeated member keeps its last
// value, as in picojson's map.
constexpr const char* kMemberNames[] = { "qiv", "type", "id", "ver", "name", "req_id", "err_code", "err_text",
    "params" };
constexpr std::size_t kMemberCount = sizeof kMemberNames / sizeof kMemberNames[0];

struct MessageMembers
{
    picojson::value values[kMemberCount];
    bool present[kMemberCount] = {};
    picojson::value dropped;
    bool isObject = false;
    // Another JSON value than an object was met at the top.
    bool isOtherValue = false;

    picojson::value* slotFor(const std::string& key)
    {
        for (std::size_t i = 0; i < kMemberCount; ++i) {
            if (key == kMemberNames[i]) {
                present[i] = true;
                return &values[i];
            }
        }
        return &dropped;
    }
};

// The outermost value: anything but an object is no message, so it is refused at once.
class MessageParseContext
{
public:
    MessageParseContext(MessageMembers* target, ParseRefusals* parseRefusals)
        : members(target)
        , refusals(parseRefusals)
    {
    }
    MessageParseContext(const MessageParseContext&) = delete;
    MessageParseContext& operator=(const MessageParseContext&) = delete;

    bool set_null() { return refuseValue(); }
    bool set_bool(bool) { return refuseValue(); }
    bool set_number(double) { return refuseValue(); }
    template <typename Iter> bool parse_string(picojson::input<Iter>&) { return refuseValue(); }
    bool parse_array_start() { return refuseValue(); }
    template <typename Iter> bool parse_array_item(picojson::input<Iter>&, std::size_t) { return false; }
    bool parse_array_stop(std::size_t) { return false; }

    bool parse_object_start()
    {
        members->isObject = true;
        return true;
    }

    template <typename Iter> bool parse_object_item(picojson::input<Iter>& in, const std::string& key)
    {
        BoundedParseContext member(members->slotFor(key), kMaxDepth - 1, refusals);
        return picojson::_parse(member, in);
    }

    bool parse_object_stop() { return true; }

private:
    bool refuseValue()
    {
        members->isOtherValue = true;
        return false;
    }

    MessageMembers* members;
    ParseRefusals* refusals;
};

HvDecodeFault notJson(const char* detail, qsizetype offset)
{
    HvDecodeFault fault;
    fault.kind = HvDecodeFault::Kind::NotJson;
    fault.detail = detail;
    fault.offset = offset;
    return fault;
}

HvDecodeFault faultOf(HvDecodeFault::Kind kind, const char* key = nullptr, const char* expected = nullptr)
{
    HvDecodeFault fault;
    fault.kind = kind;
    fault.key = key;
    fault.expected = expected;
    return fault;
}

// Why the parser stopped short, at `stop` in the text.
HvDecodeFault parseFault(const QByteArray& text, const char* stop, const ParseRefusals& refusals)
{
    const qsizetype offset = stop - text.constData();
    if (refusals.depth) {
        // The parser has taken the bracket that went one level too deep.
        return notJson("nested too deeply", offset - 1);
    }
    return notJson(offset == text.size() ? "unexpected end of text" : "unexpected character", offset);
}

// Parses the first JSON value of the text, which must be an object; whatever follows it is ignored.
HvDecodeFault parseMessage(const QByteArray& text, MessageMembers* out)
{
    picojson::input<HvJsonCursor> in(
        HvJsonCursor { text.constData() }, HvJsonCursor { text.constData() + text.size() });
    ParseRefusals refusals;
    MessageParseContext root(out, &refusals);
    const bool parsed = picojson::_parse(root, in);
    if (out->isOtherValue) {
        return faultOf(HvDecodeFault::Kind::NotObject);
    }
    if (refusals.number) {
        return notJson("number out of range", -1);
    }
    if (!parsed) {
        return parseFault(text, in.cur().at, refusals);
    }
    return HvDecodeFault();
}

std::size_t memberIndex(const char* key)
{
    std::size_t i = 0;
    while (i < kMemberCount && std::strcmp(key, kMemberNames[i]) != 0) {
        ++i;
    }
    return i;
}

// The member's value, or nullptr when the object does not hold it; const as `json` is.
template <typename Members> auto member(Members& json, const char* key) -> decltype(&json.values[0])
{
    const std::size_t i = memberIndex(key);
    return i < kMemberCount && json.present[i] ? &json.values[i] : nullptr;
}

bool isString(const picojson::value* value, const char* expected)
{
    return value != nullptr && value->is<std::string>() && value->get<std::string>() == expected;
}

HvDecodeFault wireType(const MessageMembers& json, int32_t* type)
{
    *type = None;
    if (!isString(member(json, "qiv"), kQiv)) {
        return faultOf(HvDecodeFault::Kind::WrongFormat);
    }
    const picojson::value* name = member(json, "type");
    for (const int32_t code : kWireTypes) {
        if (isString(name, HvMsg::typeName(code))) {
            *type = code;
            return HvDecodeFault();
        }
    }
    return faultOf(HvDecodeFault::Kind::UnknownType);
}

// The fault of a key that the decoder could not read, or none.
HvDecodeFault keyFault(const picojson::value* value, const char* key, Presence presence, const char* expected)
{
    if (value == nullptr) {
        return presence == Presence::Optional ? HvDecodeFault() : faultOf(HvDecodeFault::Kind::MissingKey, key);
    }
    return faultOf(HvDecodeFault::Kind::WrongKeyType, key, expected);
}

// Numbers are always finite here (the parser refuses others); out-of-range ones saturate.
int32_t truncToInt32(double number)
{
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    if (number >= kMax) {
        return std::numeric_limits<int32_t>::max();
    }
    if (number <= kMin) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(number);
}

HvDecodeFault readInt(const MessageMembers& json, const char* key, Presence presence, int32_t* out)
{
    const picojson::value* value = member(json, key);
    if (value == nullptr || !value->is<double>()) {
        return keyFault(value, key, presence, "a number");
    }
    *out = truncToInt32(value->get<double>());
    return HvDecodeFault();
}

// Texts end at the first NUL character.
HvDecodeFault readText(const MessageMembers& json, const char* key, Presence presence, QByteArray* out)
{
    const picojson::value* value = member(json, key);
    if (value == nullptr || !value->is<std::string>()) {
        return keyFault(value, key, presence, "a string");
    }
    *out = QByteArray(value->get<std::string>().c_str());
    return HvDecodeFault();
}

HvDecodeFault readName(const MessageMembers& json, QByteArray* out)
{
    const picojson::value* value = member(json, "name");
    if (value == nullptr || !value->is<std::string>()) {
        return keyFault(value, "name", Presence::Required, "a string");
    }
    // Texts end at the first NUL character.
    const char* name = value->get<std::string>().c_str();
    *out = hvRecentName(name, static_cast<qsizetype>(std::strlen(name)));
    return HvDecodeFault();
}

// Moves the parameters out of the parsed document, so a large message is not copied.
HvDecodeFault takeParams(MessageMembers& json, picojson::object* out)
{
    picojson::value* params = member(json, "params");
    if (params == nullptr || !params->is<picojson::object>()) {
        return keyFault(params, "params", Presence::Optional, "an object");
    }
    *out = std::move(params->get<picojson::object>());
    return HvDecodeFault();
}

// The first fault of the keys read, in the order in which they are read.
class KeyReading
{
public:
    bool ok() const { return first.kind == HvDecodeFault::Kind::None; }
    // Reads the key only while none has failed, as the decoder stops at the first failure.
    template <typename Read> void read(bool carried, Read readKey)
    {
        if (carried && ok()) {
            first = readKey();
        }
    }
    const HvDecodeFault& fault() const { return first; }

private:
    HvDecodeFault first;
};

} // namespace

void HvMsg::fromJson(const QByteArray& text)
{
    HvDecodeFault fault;
    fromJson(text, &fault);
}

void HvMsg::fromJson(const QByteArray& text, HvDecodeFault* fault)
{
    if (fromCanonicalJson(text)) {
        *fault = HvDecodeFault();
        return;
    }
    fromAnyJson(text, fault);
}

void HvMsg::fromAnyJson(const QByteArray& text, HvDecodeFault* fault)
{
    clear();
    MessageMembers json;
    *fault = parseMessage(text, &json);
    if (fault->kind == HvDecodeFault::Kind::None) {
        *fault = wireType(json, &typeField);
    }
    if (fault->kind != HvDecodeFault::Kind::None) {
        return;
    }
    const unsigned fields = fieldsOf(typeField);
    KeyReading keys;
    keys.read((fields & kId) != 0u, [&] { return readInt(json, "id", Presence::Required, &idField); });
    keys.read((fields & kOptionalId) != 0u, [&] { return readInt(json, "id", Presence::Optional, &idField); });
    keys.read((fields & kVersion) != 0u, [&] { return readInt(json, "ver", Presence::Required, &versionField); });
    keys.read((fields & kName) != 0u, [&] { return readName(json, &nameField); });
    keys.read((fields & kReqId) != 0u, [&] { return readInt(json, "req_id", Presence::Required, &reqIdField); });
    keys.read((fields & kError) != 0u, [&] { return readInt(json, "err_code", Presence::Optional, &errCodeField); });
    keys.read((fields & kError) != 0u, [&] { return readText(json, "err_text", Presence::Optional, &errTextField); });
    keys.read((fields & kParams) != 0u, [&] { return takeParams(json, &paramsField); });
    *fault = keys.fault();
    if (!keys.ok()) {
        clear();
    }
}
