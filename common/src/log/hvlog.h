#ifndef HVLOG_H
#define HVLOG_H

#include <QByteArray>
#include <QString>

#include <mutex>
#include <string>
#include <type_traits>

class HvLogWorker;

enum class HvLogLevel : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

const char* hvLogLevelText(HvLogLevel level);

// The lowest level that reaches the log, process-wide; every level until it is set. Checked
// before an entry is formatted, so an entry below it costs one relaxed atomic load.
void hvSetLogThreshold(HvLogLevel level);
bool hvLogLevelEnabled(HvLogLevel level);

// Makes `worker` the process-wide destination of log entries; nullptr routes them to stderr.
// The caller keeps ownership. Safe against log calls running in other threads.
void hvInstallLogWorker(HvLogWorker* worker);

// Routes entries back to stderr, but only if `worker` is the one installed.
void hvUninstallLogWorker(const HvLogWorker* worker);

// Guards the installed worker and the queues of all workers: a log call takes one lock, and a
// worker's destructor, which uninstalls it under this lock, cannot overtake a call still pushing
// into it.
std::mutex& hvLogLock();

// Hands a formatted entry to the installed worker, or writes it to stderr when there is none.
void hvLogDispatch(const std::string& formattedEntry);

// One log statement: collects the streamed message and dispatches the formatted entry when the
// statement ends (the temporary is destroyed at the end of the full expression).
class HvLogEntry
{
public:
    HvLogEntry(HvLogLevel entryLevel, const char* sourceFile, int sourceLine, const char* functionName);
    ~HvLogEntry();

    HvLogEntry(const HvLogEntry&) = delete;
    HvLogEntry& operator=(const HvLogEntry&) = delete;

    HvLogEntry& operator<<(const char* part);
    HvLogEntry& operator<<(const std::string& part);
    HvLogEntry& operator<<(const QByteArray& bytes);
    HvLogEntry& operator<<(const QString& part);

    // Any integer type prints in decimal; char and bool are left out because printing them as
    // numbers would surprise the reader of the log.
    template <typename T,
        std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>, int> = 0>
    HvLogEntry& operator<<(T value)
    {
        if constexpr (std::is_signed_v<T>) {
            appendSigned(value);
        } else {
            appendUnsigned(value);
        }
        return *this;
    }

private:
    void appendSigned(long long value);
    void appendUnsigned(unsigned long long value);

    HvLogLevel level;
    const char* file;
    int line;
    const char* function;
    std::string text;
};

// The level is pasted into these names rather than written as a bare identifier, so a macro
// named like a level (ERROR, DEBUG, ...) elsewhere cannot change what a log call means.
#define HV_LOG_LEVEL_TRACE HvLogLevel::Trace
#define HV_LOG_LEVEL_DEBUG HvLogLevel::Debug
#define HV_LOG_LEVEL_INFO HvLogLevel::Info
#define HV_LOG_LEVEL_WARNING HvLogLevel::Warning
#define HV_LOG_LEVEL_ERROR HvLogLevel::Error
#define HV_LOG_LEVEL_FATAL HvLogLevel::Fatal

// Lets both branches of HV_LOG's condition be void: `&` binds looser than `<<`, so it takes the
// whole streamed entry.
struct HvLogVoidify
{
    void operator&(const HvLogEntry&) const { }
};

// HV_LOG(INFO, "HvServer::start") << "- version_count: " << count;
// A plain expression, so it is safe as the body of an unbraced if or else. Below the threshold
// neither the entry nor the streamed values are evaluated. Not parenthesised: the streamed parts
// that follow the call must bind to the entry.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HV_LOG(level, function)                                                                                        \
    !hvLogLevelEnabled(HV_LOG_LEVEL_##level)                                                                           \
        ? (void)0                                                                                                      \
        : HvLogVoidify() & HvLogEntry(HV_LOG_LEVEL_##level, __FILE__, __LINE__, function)
// NOLINTEND(bugprone-macro-parentheses)

#endif
