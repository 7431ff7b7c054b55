/*
 * Helpers that let tests build a record from JSON text, compare whole records as one value and
 * print them readably. fieldsOf copies what the getters return into a MsgFields, which has the
 * equality and printing that the test macros need. GoogleTest finds each PrintTo by
 * argument-dependent lookup, so an overload must stay in the namespace of the type it prints.
 */
#ifndef HVMSGTESTUTIL_H
#define HVMSGTESTUTIL_H

#include <ostream>
#include <string>

#include "hvmsg.h"

// Readable failure output for byte strings: printable bytes as they are, others as \xNN.
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    static const char* const kHex = "0123456789abcdef";
    *os << '"';
    for (const char c : bytes) {
        // Without the cast, a byte such as 0xff could be negative and index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        // Backslash and quote are written in hex too, so a printed \x5c can only mean a byte.
        if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
            *os << c;
        } else {
            *os << "\\x" << kHex[b >> 4] << kHex[b & 0xf];
        }
    }
    *os << "\" (" << bytes.size() << " bytes)";
}

namespace picojson {
inline void PrintTo(const value& v, std::ostream* os)
{
    *os << v.serialize();
}
} // namespace picojson

// Every field of a record, comparable as one value.
struct MsgFields
{
    int32_t type = None;
    int32_t id = 0;
    int32_t version = 0;
    QByteArray name;
    int32_t reqId = 0;
    int32_t errCode = 0;
    QByteArray errText;
    picojson::object params;
};

inline MsgFields fieldsOf(const HvMsg& msg)
{
    // The order must match the members of MsgFields; two swapped integers would still compile.
    return { msg.type(), msg.id(), msg.version(), msg.name(), msg.reqId(), msg.errCode(), msg.errText(), msg.params() };
}

inline bool operator==(const MsgFields& a, const MsgFields& b)
{
    // A new member must be added here as well, or differences in it go unnoticed.
    return a.type == b.type && a.id == b.id && a.version == b.version && a.name == b.name && a.reqId == b.reqId
        && a.errCode == b.errCode && a.errText == b.errText && a.params == b.params;
}

inline void PrintTo(const MsgFields& f, std::ostream* os)
{
    *os << "{type " << f.type << ", id " << f.id << ", version " << f.version << ", name ";
    PrintTo(f.name, os);
    *os << ", reqId " << f.reqId << ", errCode " << f.errCode << ", errText ";
    PrintTo(f.errText, os);
    *os << ", params " << picojson::value(f.params).serialize() << "}";
}

inline QByteArray bytes(const std::string& s)
{
    // Passing the size keeps NUL bytes inside the string.
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

inline HvMsg decoded(const std::string& json)
{
    HvMsg msg;
    msg.fromJson(bytes(json));
    return msg;
}

// Parameters given as JSON object text.
inline picojson::object paramsFrom(const std::string& json)
{
    picojson::value value;
    picojson::parse(value, json);
    // JSON of another kind, such as [1], gives an empty object.
    return value.is<picojson::object>() ? value.get<picojson::object>() : picojson::object();
}

#endif
