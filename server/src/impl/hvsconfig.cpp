#include "hvsconfig.h"

#include <QFileInfo>
#include <QSettings>

#include <limits>

#include "halvo_server.h"
#include "hvlog.h"
#include "hvlogescape.h"
#include "hvsconfigkeys.h"
#include "hvstlsconfig.h"

namespace {

// Control does not come back from here, so callers use their value after the check without a
// further branch.
[[noreturn]] void refuse(const char* reason, int32_t code)
{
    HV_LOG(ERROR, "HvServer::HvServer") << reason;
    throw HvConfigError { code };
}

// The value as the file gives it: the INI reader splits a value at its commas into a list.
QString settingText(const QVariant& value)
{
    return value.type() == QVariant::StringList ? value.toStringList().join(QLatin1String(", ")) : value.toString();
}

// A file that is not there or cannot be read is read as having no keys, so the host check
// refuses it; its own line says why, and the reason names the file.
bool isReadableFile(const QString& path)
{
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable()) {
        return true;
    }
    HV_LOG(WARNING, "HvServer::HvServer")
        << (info.exists() ? "Configuration file cannot be read: \"" : "Configuration file not found: \"")
        << hvLogEscaped(path.toUtf8()) << "\"";
    return false;
}

qint64 readNumber(const QSettings& settings, const char* key, qint64 fallback, qint64 lowest, qint64 highest,
    const char* reason, int32_t code)
{
    qint64 number = fallback;
    if (!hvParseSettingNumber(settings.value(QLatin1String(key)), fallback, lowest, highest, &number)) {
        hvRefuseSetting(settings, key,
            QStringLiteral("a whole decimal number from %1 to %2 is required").arg(lowest).arg(highest), reason, code);
    }
    return number;
}

bool readBool(const QSettings& settings, const char* key, bool fallback, const char* reason, int32_t code)
{
    bool result = fallback;
    if (!hvParseSettingBool(settings.value(QLatin1String(key)), fallback, &result)) {
        hvRefuseSetting(settings, key, QStringLiteral("true, false, 1 or 0 is required"), reason, code);
    }
    return result;
}

} // namespace

// The fixed line first, then the key, the value and the rule it breaks, so that the operator
// sees what to change without the documentation. The value is the file's, so it is escaped.
void hvRefuseSetting(const QSettings& settings, const char* key, const QString& rule, const char* reason, int32_t code)
{
    HV_LOG(ERROR, "HvServer::HvServer") << reason;
    HV_LOG(WARNING, "HvServer::HvServer")
        << key << "=" << hvLogEscaped(settingText(settings.value(QLatin1String(key))).toUtf8()) << ": " << rule;
    throw HvConfigError { code };
}

bool hvParseSettingNumber(const QVariant& value, qint64 fallback, qint64 lowest, qint64 highest, qint64* result)
{
    if (!value.isValid()) {
        *result = fallback;
        return true;
    }
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    if (!ok || number < lowest || number > highest) {
        return false;
    }
    *result = number;
    return true;
}

bool hvParseSettingBool(const QVariant& value, bool fallback, bool* result)
{
    if (!value.isValid()) {
        *result = fallback;
        return true;
    }
    // Strict, so that a typing slip ("ture", "yes", "off") is refused rather than guessed.
    const QString text = value.toString();
    // The comparison is case-sensitive: "True" is refused.
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        *result = true;
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")) {
        *result = false;
        return true;
    }
    return false;
}

bool hvParseSettingLogLevel(const QVariant& value, HvLogLevel* result)
{
    if (!value.isValid()) {
        *result = HvLogLevel::Info;
        return true;
    }
    // Strict like the booleans: "info" or "warn" is refused rather than guessed.
    const QString text = value.toString();
    for (const HvLogLevel level : { HvLogLevel::Info, HvLogLevel::Warning, HvLogLevel::Error }) {
        if (text == QLatin1String(hvLogLevelText(level))) {
            *result = level;
            return true;
        }
    }
    return false;
}

HvServerConfig hvReadServerConfig(const char* configFileName)
{
    if (configFileName == nullptr) {
        refuse("Configuration file name is null", HVS_ERR_BAD_ARGUMENT);
    }
    const QString path = QString::fromUtf8(configFileName);
    const bool readable = isReadableFile(path);
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    HvServerConfig config;
    // Before the values, so that a misspelt key is named also when its absence is refused.
    hvWarnUnknownSettings(settings);

    const QString host = settings.value(QStringLiteral("network/host"), QString()).toString();
    HV_LOG(INFO, "HvServer::HvServer") << "Host: " << hvLogEscaped(host.toUtf8());
    config.hostAddress = QHostAddress(host);
    // The address parser stops at a NUL byte, which would admit a value with junk behind it.
    if (config.hostAddress.isNull() || host.contains(QChar(0))) {
        hvRefuseSetting(settings, "network/host", QStringLiteral("a numeric IPv4 or IPv6 address is required"),
            "Host is incorrect", readable ? HVS_ERR_CONFIG_HOST : HVS_ERR_CONFIG_FILE);
    }

    const QByteArray portText = settings.value(QStringLiteral("network/port"), 0).toString().toUtf8();
    HV_LOG(INFO, "HvServer::HvServer") << "Port: " << hvLogEscaped(portText);
    config.port = static_cast<quint16>(
        readNumber(settings, "network/port", 0, 0, 65535, "Port is incorrect", HVS_ERR_CONFIG_PORT));

    constexpr qint64 kLargestInt32 = std::numeric_limits<int32_t>::max();
    constexpr qint64 kLargestInt64 = std::numeric_limits<qint64>::max();
    config.maxLineSize = readNumber(settings, "network/max_line_size", HvServerConfig::kDefaultMaxLineSize, 1,
        HvServerConfig::kLargestMaxLineSize, "Max line size is incorrect", HVS_ERR_CONFIG_MAX_LINE_SIZE);
    config.maxQueuedMessages = static_cast<int32_t>(
        readNumber(settings, "network/max_queued_messages", HvServerConfig::kDefaultMaxQueuedMessages, 1, kLargestInt32,
            "Max queued messages is incorrect", HVS_ERR_CONFIG_MAX_QUEUED_MESSAGES));
    config.maxQueuedBytes = readNumber(settings, "network/max_queued_bytes", HvServerConfig::kDefaultMaxQueuedBytes, 1,
        kLargestInt64, "Max queued bytes is incorrect", HVS_ERR_CONFIG_MAX_QUEUED_BYTES);
    config.maxUnsentBytes = readNumber(settings, "network/max_unsent_bytes", HvServerConfig::kDefaultMaxUnsentBytes, 1,
        kLargestInt64, "Max unsent bytes is incorrect", HVS_ERR_CONFIG_MAX_UNSENT_BYTES);
    // Read by hvs_init for the log; checked here so that a wrong value is refused like the rest.
    readBool(settings, "log/trace_messages", true, "Trace messages is incorrect", HVS_ERR_CONFIG_TRACE_MESSAGES);
    readNumber(
        settings, "log/max_files", 0, 0, kLargestMaxLogFiles, "Max files is incorrect", HVS_ERR_CONFIG_MAX_FILES);
    readBool(settings, "log/exit_notice", true, "Exit notice is incorrect", HVS_ERR_CONFIG_EXIT_NOTICE);
    HvLogLevel level = HvLogLevel::Info;
    if (!hvParseSettingLogLevel(settings.value(QStringLiteral("log/level")), &level)) {
        hvRefuseSetting(settings, "log/level", QStringLiteral("INFO, WARNING or ERROR is required"),
            "Log level is incorrect", HVS_ERR_CONFIG_LOG_LEVEL);
    }
    config.tls = hvReadTlsConfig(settings, QFileInfo(path).absolutePath());
    return config;
}
