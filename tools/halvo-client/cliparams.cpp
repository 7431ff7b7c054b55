/*
 * Parses one key=kind:value argument and stores the result in an HvMsg. parseParam cuts the
 * argument into name, kind and text, and convert turns each text into a Value according to the
 * kind. Scalars and arrays share this path; a scalar is treated as a list of one. The message is
 * touched only after every text has been converted, which is what leaves it unchanged on failure.
 */
#include "cliparams.h"

#include <QFile>
#include <QList>

#include "clinumbers.h"

namespace {

enum class Kind { I32, I64, Str, Bin };

// Holds number for I32 and I64, and bytes for Str and Bin. It does not record which, so the Kind
// has to travel with it.
struct Value
{
    int64_t number = 0;
    QByteArray bytes;
};

// Cuts off a trailing "[]" and ignores case: "I32[]" gives Kind::I32 with *isArray true.
bool parseKind(const QByteArray& text, Kind* kind, bool* isArray)
{
    *isArray = text.endsWith("[]");
    const QByteArray base = (*isArray ? text.left(text.size() - 2) : text).toLower();
    if (base == "i32") {
        *kind = Kind::I32;
    } else if (base == "i64") {
        *kind = Kind::I64;
    } else if (base == "str") {
        *kind = Kind::Str;
    } else if (base == "bin") {
        *kind = Kind::Bin;
    } else {
        return false;
    }
    return true;
}

// Needed because QByteArray::fromHex skips characters that are not hex instead of failing. Empty
// text passes and becomes an empty BIN; "abc" fails for its odd length.
bool isHex(const QByteArray& text)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// '@' is no hex digit, so the two forms cannot be confused. The file is read whole into memory.
bool readBinary(const QByteArray& text, QByteArray* bytes, QByteArray* error)
{
    if (text.startsWith('@')) {
        QFile file(QString::fromLocal8Bit(text.mid(1)));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = "cannot read \"" + text.mid(1) + "\": " + file.errorString().toLocal8Bit();
            return false;
        }
        *bytes = file.readAll();
        return true;
    }
    if (!isHex(text)) {
        *error = "\"" + text + "\" is neither hex (two digits per byte) nor @file";
        return false;
    }
    *bytes = QByteArray::fromHex(text);
    return true;
}

// The error is the bare reason; parseParam adds the argument it belongs to. Str takes any text as
// it is, so it cannot fail.
bool convert(Kind kind, const QByteArray& text, Value* value, QByteArray* error)
{
    switch (kind) {
    case Kind::I32: {
        int32_t number = 0;
        if (!parseInt32(text, &number)) {
            *error = "\"" + text + "\" is not an i32 number";
            return false;
        }
        value->number = number;
        return true;
    }
    case Kind::I64:
        if (!parseInt64(text, &value->number)) {
            *error = "\"" + text + "\" is not an i64 number";
            return false;
        }
        return true;
    case Kind::Str:
        value->bytes = text;
        return true;
    case Kind::Bin:
        return readBinary(text, &value->bytes, error);
    }
    return false;
}

// Empty text gives no items, but otherwise each unescaped comma separates two, even empty ones:
// "a," gives "a" and "". "a\,b,c" gives "a,b" and "c".
QList<QByteArray> splitItems(const QByteArray& text)
{
    QList<QByteArray> items;
    if (text.isEmpty()) {
        return items;
    }
    QByteArray item;
    for (int i = 0; i < text.size(); ++i) {
        // Takes the character after the backslash and steps over it, so an escaped comma never
        // reaches the test below. A backslash at the very end has nothing to escape and is kept.
        if (text.at(i) == '\\' && i + 1 < text.size()) {
            item.append(text.at(++i));
        } else if (text.at(i) == ',') {
            items.append(item);
            item.clear();
        } else {
            item.append(text.at(i));
        }
    }
    items.append(item);
    return items;
}

// The cast to int32_t loses nothing, since a number of Kind::I32 came through parseInt32.
void setScalar(HvMsg* msg, const QByteArray& name, Kind kind, const Value& value)
{
    switch (kind) {
    case Kind::I32:
        msg->setParamI32(name, int32_t(value.number));
        break;
    case Kind::I64:
        msg->setParamI64(name, value.number);
        break;
    case Kind::Str:
        msg->setParamStr(name, value.bytes);
        break;
    case Kind::Bin:
        msg->setParamBin(name, value.bytes);
        break;
    }
}

// Adds one item at a time; parseParam creates the array first and calls this in the order the
// items were written.
void addItem(HvMsg* msg, const QByteArray& name, Kind kind, const Value& value)
{
    switch (kind) {
    case Kind::I32:
        msg->addArrayItemI32(name, int32_t(value.number));
        break;
    case Kind::I64:
        msg->addArrayItemI64(name, value.number);
        break;
    case Kind::Str:
        msg->addArrayItemStr(name, value.bytes);
        break;
    case Kind::Bin:
        msg->addArrayItemBin(name, value.bytes);
        break;
    }
}

// Returns false in every case, so that parseParam can report and leave in one statement.
bool fail(const QByteArray& arg, const QByteArray& reason, QByteArray* error)
{
    *error = "bad parameter \"" + arg + "\": " + reason;
    return false;
}

} // namespace

bool parseParam(const QByteArray& arg, HvMsg* msg, QByteArray* error)
{
    const int equals = arg.indexOf('=');
    if (equals < 0) {
        return fail(arg, "expected key=kind:value", error);
    }
    if (equals == 0) {
        return fail(arg, "the key is empty", error);
    }
    const QByteArray name = arg.left(equals);
    // The search starts after the '=', so a colon in the key does not count. In "k=i32[]:1,2" the
    // '=' is at 1 and the colon at 7, which leaves "i32[]" as the kind and "1,2" as the text.
    const int colon = arg.indexOf(':', equals + 1);
    if (colon < 0) {
        return fail(arg, "expected key=kind:value (no ':' after the kind)", error);
    }
    const QByteArray kindText = arg.mid(equals + 1, colon - equals - 1);
    Kind kind = Kind::Str;
    bool isArray = false;
    if (!parseKind(kindText, &kind, &isArray)) {
        return fail(arg, "unknown kind \"" + kindText + "\" (use i32, i64, str, bin or one of them with [])", error);
    }
    const QByteArray text = arg.mid(colon + 1);
    // A scalar's text is not split, so its commas and backslashes stay. The list then has exactly
    // one item, which values.first() below relies on.
    const QList<QByteArray> texts = isArray ? splitItems(text) : QList<QByteArray> { text };
    QList<Value> values;
    for (const QByteArray& itemText : texts) {
        Value value;
        QByteArray reason;
        if (!convert(kind, itemText, &value, &reason)) {
            return fail(arg, reason, error);
        }
        values.append(value);
    }
    if (!isArray) {
        setScalar(msg, name, kind, values.first());
        return true;
    }
    // Creates the array even when there are no items to add; without this an empty value would
    // leave no parameter behind.
    msg->setEmptyArray(name);
    for (const Value& value : values) {
        addItem(msg, name, kind, value);
    }
    return true;
}
