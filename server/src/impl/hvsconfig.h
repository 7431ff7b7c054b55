#ifndef HVSCONFIG_H
#define HVSCONFIG_H

#include <QHostAddress>
#include <QVariant>

#include <cstdint>
#include <limits>
#include <memory>

#include "hvlog.h"
#include "hvwire.h"

class HvTlsContext;
class QSettings;

// The network settings of the configuration file, checked.
struct HvServerConfig
{
    static constexpr qint64 kDefaultMaxLineSize = HvWire::kDefaultMaxLineSize;
    static constexpr qint64 kLargestMaxLineSize = HvWire::kLargestMaxLineSize;
    static constexpr qint64 kDefaultMaxQueuedMessages = 100000;
    static constexpr qint64 kDefaultMaxQueuedBytes = qint64 { 64 } * 1024 * 1024;
    static constexpr qint64 kDefaultMaxUnsentBytes = qint64 { 64 } * 1024 * 1024;

    QHostAddress hostAddress;
    quint16 port = 0;
    qint64 maxLineSize = kDefaultMaxLineSize;
    int32_t maxQueuedMessages = static_cast<int32_t>(kDefaultMaxQueuedMessages);
    qint64 maxQueuedBytes = kDefaultMaxQueuedBytes;
    qint64 maxUnsentBytes = kDefaultMaxUnsentBytes;
    // Null without a "tls" section: the connection is plain.
    std::shared_ptr<const HvTlsContext> tls;
};

// What a refused configuration throws: the reason, an HVS_ERR_* code.
struct HvConfigError
{
    int32_t code;
};

// Refuses a value: the fixed line `reason`, then a WARNING naming the key, its value (escaped)
// and the rule it breaks; throws HvConfigError with `code`.
[[noreturn]] void hvRefuseSetting(
    const QSettings& settings, const char* key, const QString& rule, const char* reason, int32_t code);

// A setting's boolean in its one accepted form: "true", "false", "1" or "0"; `fallback` when the
// key is missing. Returns false for any other text.
bool hvParseSettingBool(const QVariant& value, bool fallback, bool* result);
// A setting's whole decimal number, read at 64 bits so that a value beyond 32 bits cannot wrap
// into range; `fallback` when the key is missing. Returns false outside lowest..highest.
bool hvParseSettingNumber(const QVariant& value, qint64 fallback, qint64 lowest, qint64 highest, qint64* result);

// "log/level" in its one accepted form, upper case like the level in the log's lines: "INFO",
// "WARNING" or "ERROR"; Info when the key is missing. Returns false for any other text.
bool hvParseSettingLogLevel(const QVariant& value, HvLogLevel* result);

// The highest "log/max_files".
constexpr qint64 kLargestMaxLogFiles = std::numeric_limits<qint64>::max();

// Reads and logs the network settings; throws HvConfigError when the file name is null, the file
// is missing or unreadable, or a value is invalid.
HvServerConfig hvReadServerConfig(const char* configFileName);

#endif
