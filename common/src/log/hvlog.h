#ifndef HVLOG_H
#define HVLOG_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "hvlogtext.h"

class HvLogGroup;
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
void hvLogDispatch(std::string_view formattedEntry);
// The same for every entry of `group`, in their order, under one lock.
void hvLogDispatch(const HvLogGroup& group);

// Entries of one thread that follow each other, handed on together when the group ends: a caller
// that logs several entries in a row takes the log's lock once. Each entry stays an entry of its
// own in the queue (its bound, its drop count) and in the file. An entry logged alone while a
// group is open comes before the group's, so a group is for entries made in a row.
//   {
//       HvLogGroup group;
//       HV_LOG_IN(group, INFO, "HvServer::outMsgSend") << "- return " << result;
//       HV_LOG_IN(group, INFO, "HvServer::outMsgSend") << "} (command SendMessage)";
//   }
class HvLogGroup
{
public:
    HvLogGroup() = default;
    ~HvLogGroup();

    HvLogGroup(const HvLogGroup&) = delete;
    HvLogGroup& operator=(const HvLogGroup&) = delete;

    void add(std::string_view formattedEntry);
    bool isEmpty() const { return packed.view().empty(); }

    template <typename Function> void forEachEntry(Function&& function) const
    {
        const std::string_view all = packed.view();
        for (std::size_t at = 0; at < all.size();) {
            std::size_t length = 0;
            std::memcpy(&length, all.data() + at, sizeof length);
            at += sizeof length;
            function(all.substr(at, length));
            at += length;
        }
    }

private:
    // Packed as length, then bytes: a send's group of entries fits without an allocation.
    HvLogText<512> packed;
};

// One log statement: collects the streamed message and dispatches the formatted entry when the
// statement ends (the temporary is destroyed at the end of the full expression), alone or as the
// next entry of a group.
class HvLogEntry
{
public:
    HvLogEntry(HvLogLevel entryLevel, const char* sourceFile, int sourceLine, const char* functionName);
    HvLogEntry(HvLogGroup& entryGroup, HvLogLevel entryLevel, const char* sourceFile, int sourceLine,
        const char* functionName);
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
    HvLogGroup* group = nullptr;
    // Room for all but the longest entries, such as a message's JSON text.
    HvLogText<256> text;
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
// The same, as the next entry of an HvLogGroup.
#define HV_LOG_IN(group, level, function)                                                                              \
    !hvLogLevelEnabled(HV_LOG_LEVEL_##level)                                                                           \
        ? (void)0                                                                                                      \
        : HvLogVoidify() & HvLogEntry(group, HV_LOG_LEVEL_##level, __FILE__, __LINE__, function)
// NOLINTEND(bugprone-macro-parentheses)

#endif
