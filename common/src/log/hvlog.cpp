#include "hvlog.h"

#include <atomic>
#include <charconv>

namespace {
constexpr std::size_t kTypicalEntrySize = 128;

std::atomic<int> logThreshold { static_cast<int>(HvLogLevel::Trace) };

template <typename T> void appendDecimal(std::string& text, T value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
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
    return static_cast<int>(level) >= logThreshold.load(std::memory_order_relaxed);
}

HvLogEntry::HvLogEntry(HvLogLevel entryLevel, const char* sourceFile, int sourceLine, const char* functionName)
    : level(entryLevel)
    , file(sourceFile)
    , line(sourceLine)
    , function(functionName)
{
    text.reserve(kTypicalEntrySize);
    text.append(hvLogLevelText(entryLevel));
    text.push_back(' ');
}

HvLogEntry::~HvLogEntry()
{
    if (level == HvLogLevel::Fatal) {
        text.append(" [").append(file).push_back(':');
        appendDecimal(text, line);
        text.append(" ").append(function).push_back(']');
    }
    hvLogDispatch(text);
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
