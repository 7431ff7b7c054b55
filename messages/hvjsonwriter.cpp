/*
 * Turns picojson values into compact JSON text at the end of the caller's byte array.
 * appendValue() picks a writer by the value's kind and calls itself for array items, while
 * appendObject() calls back into it for member values, so nested data means nested calls. Strings
 * and keys go through appendString(), which copies unescaped runs in bulk. sizeHint() walks the
 * same tree beforehand to estimate the length, and the writers do not depend on its result.
 */
#include "hvjsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "hvjsonscan.h"

namespace HvJsonWriter {

namespace {

// The escape that picojson writes for a byte, or nullptr for a byte that stays as it is.
const char* escapeOf(unsigned char c, char* scratch)
{
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '/':
        return "\\/";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        break;
    }
    // Bytes from 0x80 up also return here, so UTF-8 sequences pass through unchanged.
    if (c >= 0x20 && c != 0x7f) {
        return nullptr;
    }
    static const char kHex[] = "0123456789abcdef";
    scratch[0] = '\\';
    scratch[1] = 'u';
    scratch[2] = '0';
    scratch[3] = '0';
    scratch[4] = kHex[c >> 4];
    scratch[5] = kHex[c & 0xf];
    scratch[6] = '\0';
    return scratch;
}

int valueSizeHint(const picojson::value& value)
{
    if (value.is<std::string>()) {
        // Room for the quotes and an escape in every 32 bytes, as for the '/' of Base64 text.
        const auto size = value.get<std::string>().size();
        return static_cast<int>(size + size / 32 + 2);
    }
    if (value.is<picojson::array>()) {
        int size = 2;
        for (const picojson::value& item : value.get<picojson::array>()) {
            size += valueSizeHint(item) + 1;
        }
        return size;
    }
    if (value.is<picojson::object>()) {
        return sizeHint(value.get<picojson::object>());
    }
    // A flat guess for null, booleans and numbers; a whole number below 2^53 takes at most 17
    // characters with its sign.
    return 24;
}

} // namespace

void appendString(QByteArray& out, const char* text, int size)
{
    out.append('"');
    const char* const end = text + size;
    char scratch[7];
    // For a/b the first round copies a and writes \/, the second copies b and meets the end. Empty
    // text leaves just the two quotes.
    for (const char* at = text;;) {
        const char* stop = HvJsonScan::nextToEscape(at, end);
        out.append(at, static_cast<int>(stop - at));
        if (stop == end) {
            break;
        }
        // nextToEscape() and escapeOf() must agree on which bytes need an escape, as nullptr would
        // otherwise arrive here.
        out.append(escapeOf(static_cast<unsigned char>(*stop), scratch));
        at = stop + 1;
    }
    out.append('"');
}

void appendString(QByteArray& out, const std::string& text)
{
    appendString(out, text.data(), static_cast<int>(text.size()));
}

void appendNumber(QByteArray& out, double number)
{
    // Whole doubles in this range convert to int64_t exactly. Fractions, larger values, NaN and
    // infinities fail the test and go to picojson.
    double whole = 0;
    // picojson prints these with "%.f": the integer itself, and "-0" for negative zero.
    if (std::fabs(number) < static_cast<double>(1ULL << 53) && std::modf(number, &whole) == 0) {
        // The integer conversion below would lose the sign of negative zero.
        if (number == 0 && std::signbit(number)) {
            out.append("-0");
            return;
        }
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(number)).ptr;
        out.append(digits, static_cast<int>(end - digits));
        return;
    }
    out.append(QByteArray::fromStdString(picojson::value(number).to_str()));
}

int sizeHint(const picojson::object& object)
{
    int size = 2;
    for (const auto& member : object) {
        // The 4 stands for the key's quotes, the colon and a comma.
        size += static_cast<int>(member.first.size()) + 4 + valueSizeHint(member.second);
    }
    return size;
}

void appendObject(QByteArray& out, const picojson::object& object)
{
    out.append('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first) {
            out.append(',');
        }
        first = false;
        appendString(out, member.first);
        out.append(':');
        appendValue(out, member.second);
    }
    out.append('}');
}

void appendValue(QByteArray& out, const picojson::value& value)
{
    if (value.is<picojson::null>()) {
        out.append("null");
    } else if (value.is<bool>()) {
        out.append(value.get<bool>() ? "true" : "false");
    } else if (value.is<double>()) {
        appendNumber(out, value.get<double>());
    } else if (value.is<std::string>()) {
        appendString(out, value.get<std::string>());
    } else if (value.is<picojson::array>()) {
        out.append('[');
        bool first = true;
        for (const picojson::value& item : value.get<picojson::array>()) {
            if (!first) {
                out.append(',');
            }
            first = false;
            appendValue(out, item);
        }
        out.append(']');
    } else {
        appendObject(out, value.get<picojson::object>());
    }
}

} // namespace HvJsonWriter
