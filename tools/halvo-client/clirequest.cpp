/*
 * Makes REQ records from lines of text or from command line words. parseRequestLine skips blank
 * lines and comments and picks the syntax by the first character: '{' for JSON, anything else for
 * a name followed by parameters. Both ways fill in the same header defaults and end in
 * HvMsg::fromJson.
 */
#include "clirequest.h"

#include <string>

#include "cliparams.h"
#include "cliwords.h"

namespace {

// Also true for empty text, the usual case when nothing follows the JSON object.
bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Goes by presence, not by value: a key given as null is kept and left for the later checks to
// judge.
void setDefault(picojson::object* json, const char* key, const picojson::value& value)
{
    if (json->find(key) == json->end()) {
        (*json)[key] = value;
    }
}

CliLine parseJsonLine(const QByteArray& line, int32_t defaultVersion, HvMsg* request, QByteArray* error)
{
    const std::string text = line.toStdString();
    picojson::value value;
    std::string parseError;
    // picojson stops after the first complete value and returns where that was, without complaint
    // about the rest. The blank test is what refuses a line such as {"name":"a"} x.
    const auto end = picojson::parse(value, text.begin(), text.end(), &parseError);
    if (!parseError.empty() || !isBlank(std::string(end, text.end()))) {
        *error = "not a JSON object";
        if (!parseError.empty()) {
            *error += ": " + QByteArray::fromStdString(parseError).trimmed();
        }
        return CliLine::Bad;
    }
    if (!value.is<picojson::object>()) {
        *error = "not a JSON object";
        return CliLine::Bad;
    }
    picojson::object json = value.get<picojson::object>();
    setDefault(&json, "qiv", picojson::value("2.0"));
    setDefault(&json, "type", picojson::value("REQ"));
    setDefault(&json, "id", picojson::value(0.0));
    // picojson numbers are doubles, which hold every int32_t exactly.
    setDefault(&json, "ver", picojson::value(double(defaultVersion)));
    const picojson::value& type = json["type"];
    if (!type.is<std::string>() || type.get<std::string>() != "REQ") {
        *error = "only a REQ can be sent, not " + QByteArray::fromStdString(type.serialize());
        return CliLine::Bad;
    }
    request->fromJson(QByteArray::fromStdString(picojson::value(json).serialize()));
    // fromJson returns nothing that is looked at here; an empty record is the sign that it refused
    // the text.
    if (request->isEmpty()) {
        *error = "not a REQ: \"name\" must be a string, \"id\" and \"ver\" numbers, \"params\" an object, "
                 "\"qiv\" \"2.0\"";
        return CliLine::Bad;
    }
    return CliLine::Request;
}

CliLine parseWordsLine(const QByteArray& line, int32_t defaultVersion, HvMsg* request, QByteArray* error)
{
    QList<QByteArray> words;
    if (!splitWords(line, &words, error)) {
        return CliLine::Bad;
    }
    // takeFirst needs at least one word, which is why parseRequestLine skips blank lines
    // beforehand.
    const QByteArray name = words.takeFirst();
    // The parameters are gathered in a scratch message, so a bad one leaves *request untouched.
    HvMsg holder;
    if (!parseParams(words, &holder, error)) {
        return CliLine::Bad;
    }
    *request = makeCliRequest(defaultVersion, name, holder.params());
    return CliLine::Request;
}

} // namespace

// Uses the header defaults of parseJsonLine; the two should change together.
HvMsg makeCliRequest(int32_t version, const QByteArray& name, const picojson::object& params)
{
    // HvMsg has no setters for the header, so the record is made from its JSON form.
    picojson::object json;
    json["qiv"] = picojson::value("2.0");
    json["type"] = picojson::value("REQ");
    json["id"] = picojson::value(0.0);
    json["ver"] = picojson::value(double(version));
    json["name"] = picojson::value(name.toStdString());
    json["params"] = picojson::value(params);
    HvMsg request;
    request.fromJson(QByteArray::fromStdString(picojson::value(json).serialize()));
    return request;
}

// Stops at the first bad argument, and the parameters before it stay in *holder.
bool parseParams(const QList<QByteArray>& args, HvMsg* holder, QByteArray* error)
{
    for (const QByteArray& arg : args) {
        if (!parseParam(arg, holder, error)) {
            return false;
        }
    }
    return true;
}

// Lists the parameters whose kind is HvParamKind::Other, in key order because picojson objects are
// sorted maps. parseJsonLine does not look at the values inside "params" itself.
QList<QByteArray> unreadableParams(const HvMsg& request)
{
    QList<QByteArray> names;
    for (const auto& param : request.params()) {
        const QByteArray name = QByteArray::fromStdString(param.first);
        if (request.paramKind(name) == HvParamKind::Other) {
            names.append(name);
        }
    }
    return names;
}

// For Skip neither *request nor *error is written. defaultVersion gives way to a "ver" in a JSON
// line, while a line of words always uses it.
CliLine parseRequestLine(const QByteArray& line, int32_t defaultVersion, HvMsg* request, QByteArray* error)
{
    const QByteArray text = line.trimmed();
    if (text.isEmpty() || text.startsWith('#')) {
        return CliLine::Skip;
    }
    if (text.startsWith('{')) {
        return parseJsonLine(text, defaultVersion, request, error);
    }
    return parseWordsLine(text, defaultVersion, request, error);
}
