// Lifecycle functions of the C interface.
#include "halvo_server.h"

#include <QDir>
#include <QSettings>
#include <QString>

#include "hvsapiguard.h"
#include "hvscalls.h"
#include "hvsglobal.h"

static_assert(HVS_VERSION == 30000, "the version number encodes 3.0.0");

namespace {

// The log directory named by the configuration, created with its parents; "." when it cannot be.
QByteArray logDirectoryOf(const char* ini_path)
{
    QSettings settings(ini_path ? QString::fromUtf8(ini_path) : QString(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    QString directory = settings.value(QStringLiteral("log/log_dir"), QStringLiteral(".")).toString();
    if (!directory.isEmpty() && !QDir().mkpath(directory))
        directory = QStringLiteral(".");
    return directory.toLocal8Bit();
}

} // namespace

int32_t hvs_init(const char* ini_path)
{
    try {
        const QByteArray logDir = logDirectoryOf(ini_path);
        HvsApiCall call;
        HvServerGlobalExternal* external = call.external(logDir.constData());
        if (!external)
            return -1;
        HvCallCreateServerArgs args { -1, ini_path };
        external->doExtCall(HvCallCreateServer, &args);
        return args.result;
    } catch (...) {
        return -1;
    }
}

int32_t hvs_start(int32_t version_count, const int32_t* version_array)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        return external ? external->hvs_start(version_count, version_array) : -1;
    });
}

void hvs_stop(void)
{
    hvsGuarded([](HvServerGlobalExternal* external) {
        if (external)
            external->hvs_stop();
    });
}

int32_t hvs_get_connection_state(int32_t* version)
{
    return hvsGuarded<int32_t>(0, [&](HvServerGlobalExternal* external) {
        if (!external)
            return 0;
        HvCallConnectionStateArgs args { 0, version };
        external->doExtCall(HvCallConnectionState, &args);
        return args.result;
    });
}

void hvs_cleanup(void)
{
    try {
        // Only the first clean-up does the work; one made meanwhile or later returns at once.
        if (!HvCallGate::close())
            return;
        HvServerGlobalExternal* external = HvServerGlobalHolder::getExternal(nullptr);
        if (!external)
            return;
        external->refuseCalls();
        // The stop writes what was accepted before the server and its socket are deleted.
        external->hvs_stop();
        HvCallNoArgs args;
        external->doExtCall(HvCallDeleteServer, &args);
        HvServerGlobalHolder::instance(false, nullptr);
    } catch (...) {
    }
}

const char* hvs_get_error_code_description(int32_t code)
{
    switch (code) {
    case 0:
        return "OK (no error)";
    case 1:
        return "Generic error";
    default:
        return "Unknown error";
    }
}

int32_t hvs_get_library_version(void)
{
    return HVS_VERSION;
}

const char* halvo_get_library_version(void)
{
    return HVS_VERSION_STRING;
}
