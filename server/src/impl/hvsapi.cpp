// Lifecycle functions of the C interface.
#include <QDir>
#include <QSettings>
#include <QString>

#include "halvo_server.h"
#include "hvsapiguard.h"
#include "hvscalls.h"
#include "hvsconfig.h"
#include "hvsglobal.h"

// Turns the host's lifecycle calls into operations on one process-wide server context, and error
// codes into text. hvs_init reads the log settings first, because the context it may create needs
// them, and then has the server created through doExtCall. The other calls that need the context,
// clean-up apart, run inside hvsGuarded, which counts them at the call gate and passes a bridge
// that may be null. Their results and errors start at failure values, are overwritten by the
// callee and are then published for hvs_get_last_error. hvs_cleanup closes the gate before it
// deletes anything.
static_assert(HVS_VERSION == 30000, "the version number encodes 3.0.0");

namespace {

struct HvLogSetup
{
    // Kept as an owning array because hvs_init hands its constData() to external(); the setup
    // object must live until that call returns.
    QByteArray directory;
    HvLogOptions options;
};

// What the log is created with: the directory named by the configuration, created with its
// parents ("." when it cannot be), and the log settings. A wrong value counts as missing here:
// the server's construction refuses it with its own line.
HvLogSetup logSetupOf(const char* ini_path)
{
    // A null path becomes a null QString here rather than an error: hvs_init passes the original
    // pointer on to the server's creation, whose result decides the call.
    QSettings settings(ini_path != nullptr ? QString::fromUtf8(ini_path) : QString(), QSettings::IniFormat);
    // Must come before the first value is read. Without a codec, QSettings does not take the INI
    // file's bytes as UTF-8, and a log_dir with non-ASCII letters would name another directory.
    settings.setIniCodec("UTF-8");
    QString directory = settings.value(QStringLiteral("log/log_dir"), QStringLiteral(".")).toString();
    HvLogSetup setup;
    // mkpath also succeeds for a directory that already exists, so only a path that cannot be made
    // gets inside. A log_dir below a regular file, for example, is remembered in unusableLogDir
    // while the log goes to the current directory.
    if (!directory.isEmpty() && !QDir().mkpath(directory)) {
        setup.options.unusableLogDir = directory.toUtf8();
        directory = QStringLiteral(".");
    }
    setup.directory = directory.toLocal8Bit();
    // Each setting is parsed into a local and copied only on success, so a refused value leaves
    // what HvLogOptions was constructed with.
    qint64 maxFiles = 0;
    if (hvParseSettingNumber(settings.value(QStringLiteral("log/max_files")), 0, 0, kLargestMaxLogFiles, &maxFiles)) {
        setup.options.maxFiles = maxFiles;
    }
    bool exitNotice = true;
    if (hvParseSettingBool(settings.value(QStringLiteral("log/exit_notice")), true, &exitNotice)) {
        setup.options.exitNotice = exitNotice;
    }
    bool traceMessages = true;
    if (hvParseSettingBool(settings.value(QStringLiteral("log/trace_messages")), true, &traceMessages)) {
        setup.options.traceMessages = traceMessages;
    }
    HvLogLevel level = HvLogLevel::Info;
    if (hvParseSettingLogLevel(settings.value(QStringLiteral("log/level")), &level)) {
        setup.options.level = level;
    }
    return setup;
}

} // namespace

// Has a try block of its own instead of using hvsGuarded, which calls external() without arguments
// and could therefore create the context before the log settings were known.
int32_t hvs_init(const char* ini_path)
{
    try {
        // Done before the call is counted at the gate, so clean-up does not wait for this file
        // access. A call that is then refused has still read the settings and may have created the
        // log directory.
        const HvLogSetup log = logSetupOf(ini_path);
        HvsApiCall call;
        // The first call of the process creates the log with these settings; later ones do not
        // change it.
        HvServerGlobalExternal* external = call.external(log.directory.constData(), &log.options);
        if (external == nullptr) {
            return -1;
        }
        // Starts out as a failure: if the creation never runs, the host gets -1 and
        // HVS_ERR_NO_CONTEXT instead of an apparent success.
        HvCallCreateServerArgs args { -1, HVS_ERR_NO_CONTEXT, ini_path };
        external->doExtCall(HvCallCreateServer, &args);
        hvsSetError(args.error);
        return args.result;
    } catch (...) {
        // external() may already have set the error to 0, so the reason has to be written again
        // before the exception is swallowed.
        hvsSetError(HVS_ERR_GENERIC);
        return -1;
    }
}

// Calls the bridge's own hvs_start directly instead of building a request for doExtCall. Without a
// context the guard has already set the reason, so returning -1 is enough.
int32_t hvs_start(int32_t version_count, const int32_t* version_array)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        int32_t error = HVS_ERR_NO_CONTEXT;
        const int32_t result = external->hvs_start(version_count, version_array, &error);
        hvsSetError(error);
        return result;
    });
}

// There is no result to return, so the host learns of a failure only by calling hvs_get_last_error
// on the same thread.
void hvs_stop(void)
{
    hvsGuarded([](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return;
        }
        int32_t error = HVS_ERR_NO_CONTEXT;
        external->hvs_stop(&error);
        hvsSetError(error);
    });
}

// The host's pointer goes into the request as it is. Without a context the result is 0 and
// *version stays untouched.
int32_t hvs_get_connection_state(int32_t* version)
{
    return hvsGuarded<int32_t>(0, [&](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return 0;
        }
        HvCallConnectionStateArgs args { 0, HVS_ERR_NO_CONTEXT, version };
        external->doExtCall(HvCallConnectionState, &args);
        hvsSetError(args.error);
        return args.result;
    });
}

int32_t hvs_get_listen_port(void)
{
    return hvsGuarded<int32_t>(0, [](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return 0;
        }
        HvCallResultArgs args { 0, HVS_ERR_NO_CONTEXT };
        external->doExtCall(HvCallListenPort, &args);
        hvsSetError(args.error);
        return args.result;
    });
}

// Makes no HvsApiCall of its own: clean-up waits for the counted calls to leave, so it would end
// up waiting for itself.
void hvs_cleanup(void)
{
    try {
        // Only the first clean-up does the work; one made meanwhile or later returns at once.
        hvsSetError(HVS_ERR_NO_CONTEXT);
        // A caller turned away here returns with HVS_ERR_NO_CONTEXT still set; only the path that
        // runs to the end sets 0.
        if (!HvCallGate::close()) {
            return;
        }
        // Taken straight from the holder, because HvsApiCall::external() gives null once the gate
        // is closed.
        HvServerGlobalExternal* external = HvServerGlobalHolder::getExternal(nullptr);
        if (external == nullptr) {
            return;
        }
        external->refuseCalls();
        // The server's deletion is its stop, traced once: it writes what was accepted and lets
        // the closing socket finish (5 s at most) before the socket goes.
        HvCallNoArgs args;
        external->doExtCall(HvCallDeleteServer, &args);
        HvServerGlobalHolder::instance(false, nullptr);
        hvsSetError(0);
    } catch (...) {
        hvsSetError(HVS_ERR_GENERIC);
    }
}

// The texts are string literals, so the host may keep the pointer and must not free it. No context
// is needed and the last error is left alone, which lets a host describe a failed hvs_init or call
// this after hvs_cleanup.
const char* hvs_get_error_code_description(int32_t code)
{
    switch (code) {
    case 0:
        return "OK (no error)";
    case HVS_ERR_GENERIC:
        return "Generic error";
    case HVS_ERR_NO_CONTEXT:
        return "No library context (its set-up failed, or hvs_cleanup() has run)";
    case HVS_ERR_NO_SERVER:
        return "No server (hvs_init() has not succeeded)";
    case HVS_ERR_CONFIG_FILE:
        return "Configuration file missing or unreadable";
    case HVS_ERR_CONFIG_HOST:
        return "Invalid setting network/host";
    case HVS_ERR_CONFIG_PORT:
        return "Invalid setting network/port";
    case HVS_ERR_CONFIG_MAX_LINE_SIZE:
        return "Invalid setting network/max_line_size";
    case HVS_ERR_CONFIG_MAX_QUEUED_MESSAGES:
        return "Invalid setting network/max_queued_messages";
    case HVS_ERR_CONFIG_MAX_QUEUED_BYTES:
        return "Invalid setting network/max_queued_bytes";
    case HVS_ERR_CONFIG_MAX_UNSENT_BYTES:
        return "Invalid setting network/max_unsent_bytes";
    case HVS_ERR_ADDRESS_IN_USE:
        return "Address in use";
    case HVS_ERR_ADDRESS_NOT_PERMITTED:
        return "Address not permitted";
    case HVS_ERR_LISTEN:
        return "Listening failed";
    case HVS_ERR_NOT_CONNECTED:
        return "Not connected";
    case HVS_ERR_WRONG_VERSION:
        return "Wrong version (not the agreed one)";
    case HVS_ERR_BACKLOG_FULL:
        return "Output backlog full (network/max_unsent_bytes)";
    case HVS_ERR_WRITE_FAILED:
        return "Write failed (the link dropped)";
    case HVS_ERR_NO_MESSAGE:
        return "No current message";
    case HVS_ERR_PARAM_MISSING:
        return "Parameter missing";
    case HVS_ERR_WRONG_KIND:
        return "Wrong kind";
    case HVS_ERR_INDEX_OUT_OF_RANGE:
        return "Index out of range";
    case HVS_ERR_BAD_ARGUMENT:
        return "Bad argument";
    case HVS_ERR_CONFIG_TRACE_MESSAGES:
        return "Invalid setting log/trace_messages";
    case HVS_ERR_CONFIG_MAX_FILES:
        return "Invalid setting log/max_files";
    case HVS_ERR_CONFIG_EXIT_NOTICE:
        return "Invalid setting log/exit_notice";
    case HVS_ERR_CONNECTION_ENDED:
        return "The request's connection has ended";
    case HVS_ERR_CONFIG_LOG_LEVEL:
        return "Invalid setting log/level";
    case HVS_ERR_UNKNOWN_COUNTER:
        return "Unknown counter";
    case HVS_ERR_CONFIG_TLS_INCOMPLETE:
        return "Invalid settings tls/certificate and tls/private_key (only one is set)";
    case HVS_ERR_CONFIG_TLS_CERTIFICATE:
        return "Invalid setting tls/certificate";
    case HVS_ERR_CONFIG_TLS_EXPIRED:
        return "TLS certificate expired or not yet valid";
    case HVS_ERR_CONFIG_TLS_PRIVATE_KEY:
        return "Invalid setting tls/private_key";
    case HVS_ERR_CONFIG_TLS_KEY_MISMATCH:
        return "TLS private key does not match the certificate";
    case HVS_ERR_CONFIG_TLS_CLIENT_CA:
        return "Invalid setting tls/client_ca";
    case HVS_ERR_CONFIG_TLS_FINGERPRINT:
        return "Invalid setting tls/client_fingerprints";
    default:
        return "Unknown error";
    }
}

// The value is thread_local, so a failure on one thread is invisible to another. Reading does not
// reset it, but the thread's next guarded call does, so it has to be fetched right after the
// failure.
int32_t hvs_get_last_error(void)
{
    return hvsLastError;
}

int32_t hvs_get_library_version(void)
{
    return HVS_VERSION;
}

const char* halvo_get_library_version(void)
{
    return HVS_VERSION_STRING;
}
