#include "cliformat.h"

#include <algorithm>
#include <string>

#include "hvclienttext.h"

namespace {

// The length of a tag such as (I32), parentheses included.
constexpr int kTagSize = 5;

// The kind of an array item as the command line writes it; "?" when the item is not a string
// with one of the four tags.
QByteArray kindOf(const picojson::value& value)
{
    if (!value.is<std::string>()) {
        return "?";
    }
    // A string shorter than the tag comes back whole from substr and matches none of the tags.
    const std::string tag = value.get<std::string>().substr(0, kTagSize);
    if (tag == "(I32)") {
        return "i32";
    }
    if (tag == "(I64)") {
        return "i64";
    }
    if (tag == "(STR)") {
        return "str";
    }
    if (tag == "(BIN)") {
        return "bin";
    }
    return "?";
}

QByteArray binText(const QByteArray& bytes)
{
    // A marker in place of an empty value, which would otherwise leave nothing after the kind.
    return bytes.isEmpty() ? QByteArray("(empty)") : bytes.toHex();
}

// Read through the typed getters, so that the value shows as a host would read it.
QByteArray scalarText(const HvMsg& msg, const QByteArray& name, const QByteArray& kind, const picojson::value& raw)
{
    if (kind == "i32") {
        return QByteArray::number(msg.getParamI32(name, nullptr));
    }
    if (kind == "i64") {
        return QByteArray::number(qlonglong(msg.getParamI64(name, nullptr)));
    }
    if (kind == "str") {
        return HvClientText::quoted(msg.getParamStr(name, nullptr));
    }
    if (kind == "bin") {
        return binText(msg.getParamBin(name, nullptr));
    }
    return QByteArray::fromStdString(raw.serialize());
}

QByteArray itemText(
    const HvMsg& msg, const QByteArray& name, int32_t index, const QByteArray& kind, const picojson::value& raw)
{
    if (kind == "i32") {
        return QByteArray::number(msg.getArrayItemI32(name, index, nullptr));
    }
    if (kind == "i64") {
        return QByteArray::number(qlonglong(msg.getArrayItemI64(name, index, nullptr)));
    }
    if (kind == "str") {
        return HvClientText::quoted(msg.getArrayItemStr(name, index, nullptr));
    }
    if (kind == "bin") {
        return binText(msg.getArrayItemBin(name, index, nullptr));
    }
    return QByteArray::fromStdString(raw.serialize());
}

// The record's kind of a scalar as the command line writes it; "?" for a value no getter reads.
QByteArray scalarKind(HvParamKind kind)
{
    switch (kind) {
    case HvParamKind::I32:
        return "i32";
    case HvParamKind::I64:
        return "i64";
    case HvParamKind::Str:
        return "str";
    case HvParamKind::Bin:
        return "bin";
    default:
        return "?";
    }
}

// "str[]" when every item has the same kind, "mixed[]" otherwise, "[]" for no items.
QByteArray arrayKind(HvParamKind kind, const picojson::array& items)
{
    switch (kind) {
    case HvParamKind::I32Array:
        return "i32[]";
    case HvParamKind::I64Array:
        return "i64[]";
    case HvParamKind::StrArray:
        return "str[]";
    case HvParamKind::BinArray:
        return "bin[]";
    case HvParamKind::EmptyArray:
        return "[]";
    default:
        break;
    }
    // Items of several kinds, or items without one.
    const QByteArray first = kindOf(items.front());
    for (const picojson::value& item : items) {
        // For example "(I32)1" followed by a plain 5 gives i32 and then "?", so the array is
        // mixed[].
        if (kindOf(item) != first) {
            return "mixed[]";
        }
    }
    // Items that all lack a tag give "?[]".
    return first + "[]";
}

// A name as it stands when nothing in it could be taken for a part of the line (a control
// byte, a space, a quote, a backslash or a colon), else quoted.
QByteArray nameText(const QByteArray& name)
{
    const bool plain = !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7F && c != '"' && c != '\\' && c != ':';
    });
    return plain ? name : HvClientText::quoted(name);
}

QByteArray formatArray(const HvMsg& msg, const QByteArray& name, const picojson::array& items)
{
    const QByteArray kind = arrayKind(msg.paramKind(name), items);
    QByteArray text = "  " + nameText(name) + ": " + kind + " " + QByteArray::number(qulonglong(items.size())) + "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const QByteArray itemKind = kindOf(items[i]);
        const QByteArray shownKind = kind == "mixed[]" ? itemKind + " " : QByteArray();
        text += "    [" + QByteArray::number(qulonglong(i)) + "] " + shownKind
            + itemText(msg, name, int32_t(i), itemKind, items[i]) + "\n";
    }
    return text;
}

QByteArray formatParam(const HvMsg& msg, const QByteArray& name)
{
    const picojson::value& value = msg.params().at(name.toStdString());
    if (value.is<picojson::array>()) {
        return formatArray(msg, name, value.get<picojson::array>());
    }
    const QByteArray kind = scalarKind(msg.paramKind(name));
    return "  " + nameText(name) + ": " + kind + " " + scalarText(msg, name, kind, value) + "\n";
}

QByteArray line(const char* field, const QByteArray& value)
{
    return QByteArray(field) + ": " + value + "\n";
}

QByteArray formatHeader(const HvMsg& msg)
{
    const int32_t type = msg.type();
    // A SIG carries its id when the server wrote one.
    const bool hasId =
        type == REQ || type == SRQ || type == RES || type == ACK || type == SRS || (type == SIG && msg.id() != 0);
    const bool isReply = type == RES || type == ACK || type == SRS;
    const bool hasName = type != LNK && type != BRK && type != ALI;
    const bool hasError = isReply || type == BRK;
    QByteArray text = line("type", HvMsg::typeName(type));
    if (hasId) {
        text += line("id", QByteArray::number(msg.id()));
    }
    if (isReply) {
        text += line("req_id", QByteArray::number(msg.reqId()));
    }
    if (type != ALI) {
        text += line("ver", QByteArray::number(msg.version()));
    }
    if (hasName) {
        text += line("name", HvClientText::quoted(msg.name()));
    }
    if (hasError) {
        text += line("err_code", QByteArray::number(msg.errCode()));
        text += line("err_text", HvClientText::quoted(msg.errText()));
    }
    return text;
}

} // namespace

QByteArray formatMsg(const HvMsg& msg)
{
    QByteArray text = formatHeader(msg);
    // An ALI carries no parameters, so its whole output is the type line.
    if (msg.type() == ALI) {
        return text;
    }
    text += line("params", QByteArray::number(msg.paramCount()));
    for (const QByteArray& name : msg.paramNames()) {
        text += formatParam(msg, name);
    }
    return text;
}

QByteArray formatWire(char direction, const QByteArray& line, const QByteArray& content)
{
    const QByteArray prefix = QByteArray(1, direction) + " ";
    QByteArray text = prefix + HvClientText::escaped(line) + "\n";
    if (!content.isEmpty() && content != line) {
        text += prefix + HvClientText::escaped(content) + "\n";
    }
    return text;
}
