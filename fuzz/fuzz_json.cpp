// Arbitrary bytes as the JSON text of a message. Whatever decodes must survive the round trip and
// the typed getters; text after the first JSON value must not change the result; picojson's own
// parser must read the same message from it; and wherever the fast reader of fixed-form lines
// answers, the full reader must read the same message.
#include <cstddef>
#include <cstdint>
#include <picojson.h>

#include "fuzzcheck.h"
#include "msgcheck.h"

namespace {

// The decoder reads the message object's members without building it: the object that picojson
// builds must name the same type and name and hold the same parameters.
template <typename T> const T* memberOf(const picojson::object& members, const char* key)
{
    const auto it = members.find(key);
    return it != members.end() && it->second.is<T>() ? &it->second.get<T>() : nullptr;
}

void checkAgainstPicojson(const QByteArray& text, const HvMsg& msg)
{
    picojson::value root;
    std::string error;
    picojson::parse(root, text.constData(), text.constData() + text.size(), &error);
    FUZZ_REQUIRE(error.empty() && root.is<picojson::object>(), printable(text));
    const picojson::object& members = root.get<picojson::object>();
    const std::string* type = memberOf<std::string>(members, "type");
    FUZZ_REQUIRE(type != nullptr && *type == HvMsg::typeName(msg.type()), printable(text));
    const std::string* name = memberOf<std::string>(members, "name");
    FUZZ_REQUIRE(msg.name().isEmpty() || (name != nullptr && QByteArray(name->c_str()) == msg.name()), printable(text));
    const picojson::object* params = memberOf<picojson::object>(members, "params");
    FUZZ_REQUIRE(msg.params().empty() || (params != nullptr && *params == msg.params()), printable(text));
}

// The fast reader takes a text only when the full reader reads it without a fault into the same
// record; fromJson, which tries it first, then answers as the full reader does.
void checkFastReader(const QByteArray& text)
{
    HvMsg fast;
    if (!fast.fromCanonicalJson(text))
        return;
    HvMsg full;
    HvDecodeFault fault;
    full.fromAnyJson(text, &fault);
    FUZZ_REQUIRE(fault.kind == HvDecodeFault::Kind::None, printable(text) + ": " + fault.text());
    FUZZ_REQUIRE(sameMsg(fast, full), printable(text) + " reads fully as " + printable(full.toJson()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    checkFastReader(text);
    HvMsg msg;
    msg.fromJson(text);
    if (msg.isEmpty())
        return 0;
    checkDecodedMsg(msg);
    checkAgainstPicojson(text, msg);
    HvMsg followed;
    followed.fromJson(text + "]\"{");
    FUZZ_REQUIRE(sameMsg(msg, followed), printable(text));
    return 0;
}
