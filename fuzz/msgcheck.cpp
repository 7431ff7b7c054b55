/*
 * Checks a message record against itself: through its JSON text and back, then getter by getter.
 * The expected answer of each getter comes from the raw picojson value, by its leading tag, and
 * not from the record's own type tests. Each parameter goes through both the scalar and the array
 * checks, so getters of the wrong kind are seen to fail as well. A broken property aborts through
 * FUZZ_REQUIRE.
 */
#include "msgcheck.h"

#include <string>

#include "fuzzcheck.h"

namespace {

constexpr int kTagSize = 5;
// Arrays are probed item by item; beyond this many items the getters only repeat themselves.
constexpr int kMaxProbedItems = 16;

// The tag a parameter value starts with, or nothing when it is not a string long enough to hold one.
QByteArray tagOf(const picojson::value& value)
{
    if (!value.is<std::string>())
        return QByteArray();
    const std::string& text = value.get<std::string>();
    // The tag alone is enough: "(I32)" yields its tag, "(I32" yields nothing. The explicit length
    // keeps zero bytes from cutting the text short.
    return text.size() < std::size_t(kTagSize) ? QByteArray() : QByteArray(text.data(), kTagSize);
}

// One getter, called with and without an error out-parameter: it must fail exactly when the value
// does not carry its kind's tag.
template <typename Getter> void checkGetter(const QByteArray& name, bool expectOk, Getter get)
{
    // Starts at 0 so that a getter which leaves it untouched counts as a success. The call with a
    // null pointer has no result to compare; it only has to return.
    int32_t err = 0;
    get(&err);
    get(nullptr);
    FUZZ_REQUIRE((err == 0) == expectOk, "parameter " + printable(name));
}

void checkScalarGetters(const HvMsg& msg, const QByteArray& name, const picojson::value& value)
{
    const QByteArray tag = tagOf(value);
    FUZZ_REQUIRE(msg.isParamI32(name) == (tag == "(I32)"), printable(name));
    FUZZ_REQUIRE(msg.isParamI64(name) == (tag == "(I64)"), printable(name));
    FUZZ_REQUIRE(msg.isParamStr(name) == (tag == "(STR)"), printable(name));
    FUZZ_REQUIRE(msg.isParamBin(name) == (tag == "(BIN)"), printable(name));
    // The value read is dropped; only the error is judged. At most one of the four getters may
    // succeed, since a value has one tag.
    checkGetter(name, tag == "(I32)", [&](int32_t* err) { msg.getParamI32(name, err); });
    checkGetter(name, tag == "(I64)", [&](int32_t* err) { msg.getParamI64(name, err); });
    checkGetter(name, tag == "(STR)", [&](int32_t* err) { msg.getParamStr(name, err); });
    checkGetter(name, tag == "(BIN)", [&](int32_t* err) { msg.getParamBin(name, err); });
}

void checkItemGetters(const HvMsg& msg, const QByteArray& name, const picojson::array* items, int32_t index)
{
    // The null test must come first, as the size is read through the pointer. Out of range the tag
    // stays empty, so all four getters have to fail.
    const bool inRange = items != nullptr && index >= 0 && std::size_t(index) < items->size();
    const QByteArray tag = inRange ? tagOf((*items)[std::size_t(index)]) : QByteArray();
    checkGetter(name, tag == "(I32)", [&](int32_t* err) { msg.getArrayItemI32(name, index, err); });
    checkGetter(name, tag == "(I64)", [&](int32_t* err) { msg.getArrayItemI64(name, index, err); });
    checkGetter(name, tag == "(STR)", [&](int32_t* err) { msg.getArrayItemStr(name, index, err); });
    checkGetter(name, tag == "(BIN)", [&](int32_t* err) { msg.getArrayItemBin(name, index, err); });
}

void checkArrayGetters(const HvMsg& msg, const QByteArray& name, const picojson::value& value)
{
    const picojson::array* items = value.is<picojson::array>() ? &value.get<picojson::array>() : nullptr;
    FUZZ_REQUIRE(msg.isArray(name) == (items != nullptr), printable(name));
    int32_t err = 0;
    const int32_t size = msg.getArraySize(name, &err);
    FUZZ_REQUIRE((err == 0) == (items != nullptr), printable(name));
    // On a value that is no array the size must be 0 besides the error.
    FUZZ_REQUIRE(items == nullptr ? size == 0 : std::size_t(size) == items->size(), printable(name));
    const int32_t probed = size < kMaxProbedItems ? size : kMaxProbedItems;
    // Starts below the first index and ends one past the last probed. Three items give -1 to 3,
    // where -1 and 3 must fail; forty give -1 to 16.
    for (int32_t index = -1; index <= probed; ++index)
        checkItemGetters(msg, name, items, index);
    // For arrays longer than the probe limit this is the only check of the index just past the
    // end.
    checkItemGetters(msg, name, items, size);
}

void checkAbsentName(const HvMsg& msg)
{
    const QByteArray absent("\x01(no such parameter)");
    // The input chooses its own parameter names and may hold even this one; the value is then
    // present and the checks below would not apply.
    if (msg.params().count(absent.toStdString()) != 0)
        return;
    // A default picojson value is null, neither string nor array, so every getter is expected to
    // fail.
    checkScalarGetters(msg, absent, picojson::value());
    checkArrayGetters(msg, absent, picojson::value());
}

} // namespace

bool sameMsg(const HvMsg& a, const HvMsg& b)
{
    return a.type() == b.type() && a.id() == b.id() && a.version() == b.version() && a.name() == b.name()
        && a.reqId() == b.reqId() && a.errCode() == b.errCode() && a.errText() == b.errText()
        && a.params() == b.params();
}

void checkDecodedMsg(const HvMsg& msg)
{
    const QByteArray json = msg.toJson();
    // An empty text counts as a failure here, so callers must pass only messages that did decode.
    FUZZ_REQUIRE(!json.isEmpty(), "type " + QByteArray::number(msg.type()));
    FUZZ_REQUIRE(!json.contains('\n') && !json.contains('\r'), printable(json));
    HvMsg decoded;
    decoded.fromJson(json);
    FUZZ_REQUIRE(sameMsg(msg, decoded), printable(json) + " decodes as " + printable(decoded.toJson()));
    // Comparing the texts as well shows an encoding that is not stable even though the records
    // compare equal.
    FUZZ_REQUIRE(decoded.toJson() == json, printable(json) + " re-encodes as " + printable(decoded.toJson()));
    for (const auto& param : msg.params()) {
        // The conversion keeps the full length, so a name with a zero byte inside is looked up
        // whole.
        const QByteArray name = QByteArray::fromStdString(param.first);
        checkScalarGetters(msg, name, param.second);
        checkArrayGetters(msg, name, param.second);
    }
    checkAbsentName(msg);
}
