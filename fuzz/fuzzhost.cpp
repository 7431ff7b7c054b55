/*
 * Runs the library's server inside the fuzzer's process and turns its queue into HostMsg records.
 * The first call of instance() picks a port, writes the configuration and starts the server, which
 * then serves every later input. fetchAll drains the queue and counts links in openLinks;
 * awaitLinksDown repeats that until the count is back to zero. The count outlives each call, so a
 * notice fetched any other way would put it out of step.
 */
#include "fuzzhost.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fuzzcheck.h"
#include "halvo_server.h"
#include "hvtestport.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval { 1 };

// Reads the message that the last successful hvs_msgin_get_next made current, so fetchAll calls it
// straight after each one. A null name becomes an empty one.
HostMsg fetchCurrent()
{
    HostMsg msg;
    msg.type = hvs_msgin_type();
    msg.id = hvs_msgin_id();
    msg.version = hvs_msgin_version();
    const char* name = hvs_msgin_command();
    msg.name = name ? QByteArray(name) : QByteArray();
    msg.errCode = hvs_msgin_error_code();
    return msg;
}

} // namespace

FuzzHost& FuzzHost::instance()
{
    static FuzzHost host;
    return host;
}

QList<int32_t> FuzzHost::versions()
{
    // Keep these ascending: connectWellBehaved takes the last entry as the version to be agreed.
    return { 1, 2, 3 };
}

FuzzHost::FuzzHost()
{
    const QByteArray folder = workFolder();
    const QByteArray iniPath = folder + "/fuzzhost.ini";
    // The port must be known before the configuration is written, because the file carries it.
    listenPort = hvtest::freeLoopbackPort();
    writeConfiguration(iniPath, folder + "/logs");
    FUZZ_REQUIRE(hvs_init(iniPath.constData()) == 0, iniPath);
    const QList<int32_t> offered = versions();
    const std::vector<int32_t> list(offered.begin(), offered.end());
    FUZZ_REQUIRE(hvs_start(int32_t(list.size()), list.data()) == 0, "port " + QByteArray::number(listenPort));
}

FuzzHost::~FuzzHost()
{
    hvs_stop();
    hvs_cleanup();
}

QByteArray FuzzHost::workFolder()
{
    const char* configured = std::getenv("HALVO_FUZZ_WORKDIR");
    if (configured && *configured) {
        FUZZ_REQUIRE(QDir().mkpath(QString::fromLocal8Bit(configured)), configured);
        return QByteArray(configured);
    }
    FUZZ_REQUIRE(temporary.isValid(), temporary.errorString().toLocal8Bit());
    return temporary.path().toLocal8Bit();
}

void FuzzHost::writeConfiguration(const QByteArray& iniPath, const QByteArray& logDir) const
{
    // The file is closed when this goes out of scope, so the text is complete before hvs_init
    // reads it.
    QFile file(QString::fromLocal8Bit(iniPath));
    FUZZ_REQUIRE(file.open(QIODevice::WriteOnly | QIODevice::Truncate), iniPath);
    file.write("[network]\nhost=127.0.0.1\nport=" + QByteArray::number(listenPort)
        + "\nmax_line_size=" + QByteArray::number(kMaxLineSize)
        + "\nmax_queued_messages=" + QByteArray::number(kMaxQueuedMessages) + "\n\n[log]\nlog_dir=" + logDir + "\n");
}

void FuzzHost::fetchAll(std::vector<HostMsg>* fetched)
{
    while (hvs_msgin_count() > 0) {
        FUZZ_REQUIRE(hvs_msgin_get_next() == 0, "a counted message could not be fetched");
        const HostMsg msg = fetchCurrent();
        if (msg.type == HVS_MSG_LNK)
            ++openLinks;
        if (msg.type == HVS_MSG_BRK)
            --openLinks;
        // Links must alternate: a second LNK without a BRK gives 2, a BRK without a LNK gives -1,
        // and both abort.
        FUZZ_REQUIRE(
            openLinks >= 0 && openLinks <= 1, "link notices out of step: " + QByteArray::number(openLinks) + " open");
        fetched->push_back(msg);
    }
}

bool FuzzHost::awaitLinksDown(std::vector<HostMsg>* fetched, int timeoutMs, bool linkExpected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto isBreak = [](const HostMsg& msg) { return msg.type == HVS_MSG_BRK; };
    for (;;) {
        fetchAll(fetched);
        // The search covers the caller's whole vector, so a BRK gathered by an earlier fetchAll
        // counts too.
        if (openLinks == 0 && (!linkExpected || std::any_of(fetched->begin(), fetched->end(), isBreak)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}
