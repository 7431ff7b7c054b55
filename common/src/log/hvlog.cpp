#include "hvlog.h"

#include <charconv>

namespace
{
constexpr std::size_t kTypicalEntrySize = 128;

template <typename T>
void appendDecimal(std::string& text, T value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}
} // namespace

const char* hvLogLevelText(HvLogLevel level)
{
    switch (level)
    {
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

HvLogEntry::HvLogEntry(HvLogLevel level, const char* file, int line, const char* function)
    : m_level(level), m_file(file), m_line(line), m_function(function)
{
    m_text.reserve(kTypicalEntrySize);
    m_text.append(hvLogLevelText(level));
    m_text.push_back(' ');
}

HvLogEntry::~HvLogEntry()
{
    if (m_level == HvLogLevel::Fatal)
    {
        m_text.append(" [").append(m_file).push_back(':');
        appendDecimal(m_text, m_line);
        m_text.append(" ").append(m_function).push_back(']');
    }
    hvLogDispatch(m_text);
}

HvLogEntry& HvLogEntry::operator<<(const char* text)
{
    m_text.append(text ? text : "(null)");
    return *this;
}

HvLogEntry& HvLogEntry::operator<<(const std::string& text)
{
    m_text.append(text);
    return *this;
}

HvLogEntry& HvLogEntry::operator<<(const QByteArray& bytes)
{
    m_text.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return *this;
}

HvLogEntry& HvLogEntry::operator<<(const QString& text)
{
    return *this << text.toUtf8();
}

void HvLogEntry::appendSigned(long long value)
{
    appendDecimal(m_text, value);
}

void HvLogEntry::appendUnsigned(unsigned long long value)
{
    appendDecimal(m_text, value);
}
