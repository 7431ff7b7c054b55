/*
 * Each log statement builds its text in memory and hands it on when the entry is destroyed. The
 * constructor writes the level name and a space, the stream operators append the message, and the
 * destructor passes the result to its group or straight to hvLogDispatch. A group packs its
 * entries and dispatches them from its own destructor, so it must outlive every entry made for it.
 */
#include "hvlog.h"

#include <atomic>
#include <charconv>

namespace {
std::atomic<int> logThreshold { static_cast<int>(HvLogLevel::Trace) };

template <typename Text, typename T> void appendDecimal(Text& text, T value)
{
    char digits[24];
    // The longest 64-bit values take 20 characters, sign included, so the conversion always fits
    // and its error code needs no check.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}
} // namespace

const char* hvLogLevelText(HvLogLevel level)
{
    switch (level) {
    case HvLogLevel::Trace:
        return "TRACE";
    case HvLogLevel::Debug:
        return "DEBUG";
    case HvLogLevel::Info:
        return "INFO";
    case HvLogLevel::Warning:
        return "WARNING";
    case HvLogLevel::Error:
        return "ERROR";
    case HvLogLevel::Fatal:
        return "FATAL";
    }
    return "UNKNOWN";
}

void hvSetLogThreshold(HvLogLevel level)
{
    logThreshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool hvLogLevelEnabled(HvLogLevel level)
{
    // With the threshold at Warning (3), Info (2) is refused and Error (4) passes. Relaxed order
    // is enough because the threshold guards no other data.
    return static_cast<int>(level) >= logThreshold.load(std::memory_order_relaxed);
}

HvLogEntry::HvLogEntry(HvLogLevel entryLevel, const char* sourceFile, int sourceLine, const char* functionName)
    : level(entryLevel)
    , file(sourceFile)
    , line(sourceLine)
    , function(functionName)
{
    text.append(hvLogLevelText(entryLevel));
    text.push_back(' ');
}

HvLogEntry::HvLogEntry(
    HvLogGroup& entryGroup, HvLogLevel entryLevel, const char* sourceFile, int sourceLine, const char* functionName)
    : HvLogEntry(entryLevel, sourceFile, sourceLine, functionName)
{
    group = &entryGroup;
}

HvLogEntry::~HvLogEntry()
{
    // Only a fatal entry ends with its source position, as in "FATAL text [file:12 name]".
    if (level == HvLogLevel::Fatal) {
        text.append(" [");
        text.append(file);
        text.push_back(':');
        appendDecimal(text, line);
        text.push_back(' ');
        text.append(function);
        text.push_back(']');
    }
    if (group != nullptr) {
        group->add(text.view());
        return;
    }
    hvLogDispatch(text.view());
}

HvLogEntry& HvLogEntry::operator<<(const char* part)
{
    text.append(part != nullptr ? part : "(null)");
    return *this;
}

HvLogEntry& HvLogEntry::operator<<(const std::string& part)
{
    text.append(part);
    return *this;
}

HvLogEntry& HvLogEntry::operator<<(const QByteArray& bytes)
{
    text.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return *this;
}

HvLogGroup::~HvLogGroup()
{
    hvLogDispatch(*this);
}

void HvLogGroup::add(std::string_view formattedEntry)
{
    // forEachEntry reads this length back with the same type and width, so both must change
    // together.
    const std::size_t length = formattedEntry.size();
    packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    packed.append(formattedEntry);
}

HvLogEntry& HvLogEntry::operator<<(const QString& part)
{
    return *this << part.toUtf8();
}

void HvLogEntry::appendSigned(long long value)
{
    appendDecimal(text, value);
}

void HvLogEntry::appendUnsigned(unsigned long long value)
{
    appendDecimal(text, value);
}
