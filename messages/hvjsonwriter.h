#ifndef HVJSONWRITER_H
#define HVJSONWRITER_H

#include <QByteArray>

#include <picojson.h>

// Compact JSON text, byte for byte what picojson's serialize() gives, appended straight to a
// byte array: no intermediate std::string, no per-character iterator, and whole numbers without
// a trip through printf.
namespace HvJsonWriter {

void appendString(QByteArray& out, const char* text, int size);
void appendString(QByteArray& out, const std::string& text);
void appendNumber(QByteArray& out, double number);
void appendValue(QByteArray& out, const picojson::value& value);
void appendObject(QByteArray& out, const picojson::object& object);
// About the length of the text that appendObject() writes, so that it is reserved at once.
int sizeHint(const picojson::object& object);

} // namespace HvJsonWriter

#endif
