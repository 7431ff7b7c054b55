/*
 * Runs the host side of a wire test inside the test process. The constructor writes an INI file
 * and starts the library, the message methods poll its incoming queue, and the log methods read
 * its entries back from the temporary directory. connectClient builds on openClient and then takes
 * one notice through nextNotice, so a client it returns has its LNK already off the queue. The
 * queue and the current message belong to the library, so taking a message changes what the
 * hvs_msgin_* readers give.
 */
#include "wirefixture.h"

#include <chrono>
#include <gtest/gtest.h>

#include "halvo_server.h"
#include "hvtestini.h"
#include "hvtestlog.h"
#include "hvtestport.h"
#include "hvtestwait.h"

namespace {

constexpr int kClientTimeoutMs = 5000;
constexpr std::chrono::milliseconds kPollInterval(10);

// Copies the text up to its terminating zero, so a notice keeps its values when the library moves
// on to another message; null becomes an empty array.
QByteArray text(const char* value)
{
    return value != nullptr ? QByteArray(value) : QByteArray();
}

} // namespace

WireNotice currentIncomingMessage()
{
    WireNotice notice;
    notice.type = hvs_msgin_type();
    notice.id = hvs_msgin_id();
    notice.version = hvs_msgin_version();
    notice.command = text(hvs_msgin_command());
    notice.errorCode = hvs_msgin_error_code();
    notice.errorText = text(hvs_msgin_error_text());
    int32_t size = 0;
    int32_t err = 0;
    const char* reason = hvs_msgin_get_param_utf8_string("reason", &size, &err);
    // The reason stays empty unless the parameter was read without error. The given size bounds
    // the copy, so it does not rely on a terminating zero.
    if (err == 0 && reason != nullptr)
        notice.reason = QByteArray(reason, size);
    return notice;
}

std::ostream& operator<<(std::ostream& out, const WireNotice& notice)
{
    return out << "{type " << notice.type << ", id " << notice.id << ", version " << notice.version << ", command \""
               << notice.command.constData() << "\", error " << notice.errorCode << " \""
               << notice.errorText.constData() << "\", reason \"" << notice.reason.constData() << "\"}";
}

WireHost::WireHost(const WireHostOptions& options)
    : hostOptions(options)
    , listenPort(hvtest::freeLoopbackPort())
{
    hvtest::IniConfig config = hvtest::loopbackConfig(listenPort, dir.path());
    config.host = options.host.toStdString();
    for (const auto& key : options.extraKeys)
        config.extra.emplace_back(key.first.toStdString(), key.second.toStdString());
    const std::string iniPath = dir.file("wire.ini");
    hvtest::writeIniFile(iniPath, config);

    initCode = hvs_init(iniPath.c_str());
    // Starting needs a successful hvs_init and at least one version; otherwise startCode keeps its
    // -1 and running() is false.
    if (initCode == 0 && !options.versions.isEmpty())
        startCode = hvs_start(options.versions.size(), options.versions.constData());
}

WireHost::~WireHost()
{
    // The body runs before the members are destroyed, so dir, with the configuration and the log,
    // outlives the library's use of it.
    hvs_cleanup();
}

bool WireHost::nextMessage(WireNotice* notice, int timeoutMs)
{
    // *notice is written only once a message is counted and hvs_msgin_get_next has made it
    // current; on failure it is left as it was.
    const bool arrived =
        hvtest::waitUntil([] { return hvs_msgin_count() > 0; }, std::chrono::milliseconds(timeoutMs), kPollInterval);
    if (!arrived || hvs_msgin_get_next() != 0)
        return false;
    *notice = currentIncomingMessage();
    return true;
}

bool WireHost::queueStaysEmpty(int forMs)
{
    WireNotice unexpected;
    // A passing call waits the whole of forMs, so its length adds directly to the test's run time.
    if (!nextMessage(&unexpected, forMs))
        return true;
    ADD_FAILURE() << "unexpected message in the incoming queue: " << unexpected;
    return false;
}

WireNotice WireHost::nextNotice(int timeoutMs)
{
    WireNotice notice;
    if (!nextMessage(&notice, timeoutMs))
        return WireNotice();
    return notice;
}

QList<QByteArray> WireHost::logLines() const
{
    QList<QByteArray> lines;
    for (const std::string& entry : hvtest::logEntriesIn(dir.path()))
        lines.append(QByteArray::fromStdString(entry));
    return lines;
}

// Each call reads the entries afresh through logLines, so the waits below see new ones. An entry
// that holds `part` twice counts once.
int WireHost::logCount(const QByteArray& part) const
{
    int count = 0;
    for (const QByteArray& line : logLines()) {
        if (line.contains(part))
            ++count;
    }
    return count;
}

bool WireHost::waitForLog(const QByteArray& part, int timeoutMs, int count) const
{
    return hvtest::waitUntil(
        [&] { return logCount(part) >= count; }, std::chrono::milliseconds(timeoutMs), kPollInterval);
}

QByteArray WireHost::waitForLogLine(const QByteArray& part, int timeoutMs) const
{
    QByteArray found;
    hvtest::waitUntil(
        [&] {
            for (const QByteArray& line : logLines()) {
                if (line.contains(part)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(timeoutMs), kPollInterval);
    return found;
}

std::unique_ptr<HvClient> WireHost::openClient(const QByteArray& bindAddress)
{
    auto client = std::make_unique<HvClient>();
    const QByteArray bindTo = bindAddress.isEmpty() ? hostOptions.host : bindAddress;
    const QByteArray target = bindTo.contains(':') ? QByteArray("::1") : QByteArray("127.0.0.1");
    const HvClientStatus status = client->connectTo(target, listenPort, bindTo, kClientTimeoutMs);
    if (status != HvClientStatus::Ok) {
        ADD_FAILURE() << "connecting from " << bindTo.constData() << ": " << hvClientStatusName(status) << " "
                      << client->errorText().constData();
        return nullptr;
    }
    return client;
}

std::unique_ptr<HvClient> WireHost::connectClient(const QVector<int32_t>& versions, const QByteArray& bindAddress)
{
    std::unique_ptr<HvClient> client = openClient(bindAddress);
    if (!client)
        return nullptr;
    int failedExchange = 0;
    const HvClientStatus status = client->handshake(versions, nullptr, kClientTimeoutMs, &failedExchange);
    if (status != HvClientStatus::Ok) {
        ADD_FAILURE() << "handshake exchange " << failedExchange << ": " << hvClientStatusName(status) << " "
                      << client->errorText().constData();
        return nullptr;
    }
    // This takes whatever notice is next, so one left over from an earlier link would be mistaken
    // for this client's LNK and fail the check. Drain the queue before connecting again.
    const WireNotice link = nextNotice(kClientTimeoutMs);
    if (link.type != HVS_MSG_LNK || link.version != client->agreedVersion()) {
        ADD_FAILURE() << "expected the LNK notice of version " << client->agreedVersion() << ", got " << link;
        return nullptr;
    }
    return client;
}
