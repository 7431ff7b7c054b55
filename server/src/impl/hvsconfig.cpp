#include "hvsconfig.h"

#include <QSettings>

#include <limits>

#include "hvlog.h"
#include "hvlogescape.h"

namespace {

[[noreturn]] void refuse(const char* reason)
{
    HV_LOG(ERROR, "HvServer::HvServer") << reason;
    throw 1;
}

// A whole decimal number read at 64 bits, so that a value beyond 32 bits cannot wrap into range.
qint64 readNumber(
    const QSettings& settings, const char* key, qint64 fallback, qint64 lowest, qint64 highest, const char* reason)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    if (!ok || number < lowest || number > highest)
        refuse(reason);
    return number;
}

} // namespace

HvServerConfig hvReadServerConfig(const char* configFileName)
{
    if (!configFileName)
        refuse("Configuration file name is null");
    QSettings settings(QString::fromUtf8(configFileName), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    HvServerConfig config;

    const QString host = settings.value(QStringLiteral("network/host"), QString()).toString();
    HV_LOG(INFO, "HvServer::HvServer") << "Host: " << hvLogEscaped(host.toUtf8());
    config.hostAddress = QHostAddress(host);
    // The address parser stops at a NUL byte, which would admit a value with junk behind it.
    if (config.hostAddress.isNull() || host.contains(QChar(0)))
        refuse("Host is incorrect");

    const QByteArray portText = settings.value(QStringLiteral("network/port"), 0).toString().toUtf8();
    HV_LOG(INFO, "HvServer::HvServer") << "Port: " << hvLogEscaped(portText);
    config.port = static_cast<quint16>(readNumber(settings, "network/port", 0, 0, 65535, "Port is incorrect"));

    constexpr qint64 kLargestInt32 = std::numeric_limits<int32_t>::max();
    constexpr qint64 kLargestInt64 = std::numeric_limits<qint64>::max();
    config.maxLineSize = readNumber(settings, "network/max_line_size", HvServerConfig::kDefaultMaxLineSize, 1,
        HvServerConfig::kLargestMaxLineSize, "Max line size is incorrect");
    config.maxQueuedMessages = static_cast<int32_t>(readNumber(settings, "network/max_queued_messages",
        HvServerConfig::kDefaultMaxQueuedMessages, 1, kLargestInt32, "Max queued messages is incorrect"));
    config.maxQueuedBytes = readNumber(settings, "network/max_queued_bytes", HvServerConfig::kDefaultMaxQueuedBytes, 1,
        kLargestInt64, "Max queued bytes is incorrect");
    config.maxUnsentBytes = readNumber(settings, "network/max_unsent_bytes", HvServerConfig::kDefaultMaxUnsentBytes, 1,
        kLargestInt64, "Max unsent bytes is incorrect");
    return config;
}
