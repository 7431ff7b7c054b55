// The log settings read by hvs_init: what each one changes in the log and around it. Each
// scenario runs in a process of its own. Refused values are rows of the refusal table in
// interface/faults (bad_config_test.cpp).
#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvtestlog.h"
#include "hvtesttempdir.h"
#include "hvtestwait.h"
#include "wirefixture.h"

namespace {

struct TraceCase
{
    const char* name;
    // The value of "log/trace_messages"; the key is left out when null.
    const char* value;
    bool traced;
};

void PrintTo(const TraceCase& row, std::ostream* out)
{
    *out << row.name;
}

class TraceMessages : public ::testing::TestWithParam<TraceCase>
{
};

int countStartingWith(const QList<QByteArray>& lines, const QByteArray& prefix)
{
    int count = 0;
    for (const QByteArray& line : lines)
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

} // namespace

// One request and its answer: the trace lines come and go together, everything else stays.
TEST_P(TraceMessages, DecidesTheMessageAndSocketEventLinesOnly)
{
    const TraceCase row = GetParam();
    inFreshProcess([&] {
        WireHostOptions options;
        if (row.value)
            options.extraKeys.append(qMakePair(QByteArray("log/trace_messages"), QByteArray(row.value)));
        WireHost host(options);
        ASSERT_TRUE(host.running());
        std::unique_ptr<HvClient> client = host.connectClient();
        ASSERT_TRUE(client);
        ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(HvClientMsg::makeRequest(1, "ping")));
        WireNotice notice;
        ASSERT_TRUE(host.nextMessage(&notice, 5000));
        ASSERT_EQ(notice.type, HVS_MSG_REQ);
        ASSERT_EQ(hvs_msgout_create_new_response(0, ""), 0);
        int32_t id = 0;
        ASSERT_EQ(hvs_msgout_send(&id), 0);
        ASSERT_TRUE(host.waitForLog("} (command SendMessage)", 5000));
        ASSERT_TRUE(host.waitForLog("Incoming message enqueued", 5000));

        const QList<QByteArray> lines = host.logLines();
        const int expected = row.traced ? 1 : 0;
        EXPECT_EQ(countStartingWith(lines, "INFO (i) ") > 0 ? 1 : 0, expected);
        EXPECT_EQ(countStartingWith(lines, "INFO (o): ") > 0 ? 1 : 0, expected);
        EXPECT_EQ(countStartingWith(lines, "INFO (bytes recieved at ") > 0 ? 1 : 0, expected);
        EXPECT_EQ(countStartingWith(lines, "INFO (bytes written at ") > 0 ? 1 : 0, expected);
        EXPECT_EQ(countStartingWith(lines, "INFO command SendMessage {"), 1);
        EXPECT_EQ(countStartingWith(lines, "ERROR "), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceMessages,
    ::testing::Values(TraceCase { "Default", nullptr, true }, TraceCase { "True", "true", true },
        TraceCase { "One", "1", true }, TraceCase { "False", "false", false }, TraceCase { "Zero", "0", false }),
    [](const ::testing::TestParamInfo<TraceCase>& rowInfo) { return std::string(rowInfo.param.name); });

namespace {

struct FirstCallCase
{
    const char* name;
    // The process's first call; when it is an hvs_init, its configuration is refused.
    bool firstIsInit;
    // "log/trace_messages" of the first (refused) hvs_init and of the one that creates the
    // server; the key is left out when null.
    const char* firstValue;
    const char* creatingValue;
    bool traced;
};

void PrintTo(const FirstCallCase& row, std::ostream* out)
{
    *out << row.name;
}

class TraceMessagesFirstCall : public ::testing::TestWithParam<FirstCallCase>
{
};

hvtest::IniConfig traceConfig(const Sandbox& box, const char* value)
{
    hvtest::IniConfig config = hvtest::loopbackConfig(box.port, box.dir.path());
    if (value)
        config.extra.push_back({ "log/trace_messages", value });
    return config;
}

} // namespace

// Like the other log settings, the trace switch is that of the process's first call, not that of
// the hvs_init that creates the server: the handshake's socket events show which one counted.
TEST_P(TraceMessagesFirstCall, DecidesTheTrace)
{
    const FirstCallCase row = GetParam();
    Sandbox box;
    hvtest::IniConfig refused = traceConfig(box, row.firstValue);
    refused.port = "not a port";
    const std::string refusedIni = box.writeIni("refused.ini", refused);
    const std::string creatingIni = box.writeIni("creating.ini", traceConfig(box, row.creatingValue));
    inFreshProcess([&] {
        // The log of a first call other than hvs_init goes to the current directory.
        hvtest::CurrentDirectoryGuard cwd(box.dir.path());
        if (row.firstIsInit)
            ASSERT_EQ(hvs_init(refusedIni.c_str()), -1);
        else
            ASSERT_EQ(hvs_msgin_count(), 0);
        ASSERT_EQ(hvs_init(creatingIni.c_str()), 0);
        const int32_t versions[] = { 1 };
        ASSERT_EQ(hvs_start(1, versions), 0);
        HvClient client;
        ASSERT_EQ(HvClientStatus::Ok, client.connectTo("127.0.0.1", box.port));
        ASSERT_EQ(HvClientStatus::Ok, client.handshake({ 1 }, nullptr, 5000));
        hvs_cleanup();
    });
    const std::vector<std::string> entries = hvtest::logEntriesIn(box.dir.path());
    const auto traces = std::count_if(entries.begin(), entries.end(),
        [](const std::string& entry) { return startsWith(entry, "INFO (bytes recieved at "); });
    EXPECT_EQ(traces > 0, row.traced) << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO CONNECTED (user protocol: 1)"), 1) << joinLines(entries);
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceMessagesFirstCall,
    ::testing::Values(FirstCallCase { "OtherCallFirstKeepsTheDefault", false, nullptr, "false", true },
        FirstCallCase { "RefusedInitFirstTurnsItOff", true, "false", nullptr, false },
        FirstCallCase { "RefusedInitFirstKeepsItOn", true, "true", "false", true }),
    [](const ::testing::TestParamInfo<FirstCallCase>& rowInfo) { return std::string(rowInfo.param.name); });

namespace {

struct MaxFilesCase
{
    const char* name;
    // The value of "log/max_files"; the key is left out when null.
    const char* value;
    // Log files of the prefix in the folder after one rotation, from two older ones.
    int files;
};

void PrintTo(const MaxFilesCase& row, std::ostream* out)
{
    *out << row.name;
}

class MaxFiles : public ::testing::TestWithParam<MaxFilesCase>
{
};

int logFileCount(const std::string& directory)
{
    return int(QDir(QString::fromStdString(directory))
                   .entryList({ QStringLiteral("halvo_server.*.log") }, QDir::Files)
                   .size());
}

} // namespace

// The setting reaches the log that hvs_init creates: a rotation forced by 6 MiB of traces
// removes the older files of the folder, or keeps them all by default.
TEST_P(MaxFiles, RotationKeepsAsManyFilesAsConfigured)
{
    const MaxFilesCase row = GetParam();
    inFreshProcess(
        [&] {
            WireHostOptions options;
            if (row.value)
                options.extraKeys.append(qMakePair(QByteArray("log/max_files"), QByteArray(row.value)));
            WireHost host(options);
            ASSERT_TRUE(host.running());
            for (const char* old : { "/halvo_server.20000101-000000.log", "/halvo_server.20000101-000001.log" })
                std::ofstream(host.directory() + old) << "old\n";
            std::unique_ptr<HvClient> client = host.connectClient();
            ASSERT_TRUE(client);
            HvMsg big = HvClientMsg::makeRequest(1, "big");
            big.setParamStr("s", QByteArray(1024 * 1024, 'x'));
            constexpr int kBig = 6;
            for (int i = 0; i < kBig; ++i)
                ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(big));
            // Counted in the queue, not in the log: a rotation may already have removed the
            // file that holds their entries.
            ASSERT_TRUE(hvtest::waitUntil([] { return hvs_msgin_count() >= kBig; }, std::chrono::seconds(20)));
            // A file is rotated only into a name of a later second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(HvClientMsg::makeRequest(1, "small")));
            // The trace of the last request comes after the rotation, in the file that stays.
            ASSERT_TRUE(host.waitForLog("small", 20000));
            EXPECT_EQ(logFileCount(host.directory()), row.files);
        },
        std::chrono::seconds(50));
}

INSTANTIATE_TEST_SUITE_P(Rows, MaxFiles,
    ::testing::Values(MaxFilesCase { "Default", nullptr, 4 }, MaxFilesCase { "KeepAll", "0", 4 },
        MaxFilesCase { "One", "1", 1 }, MaxFilesCase { "Three", "3", 3 }),
    [](const ::testing::TestParamInfo<MaxFilesCase>& rowInfo) { return std::string(rowInfo.param.name); });

namespace {

struct ExitNoticeCase
{
    const char* name;
    // The value of "log/exit_notice"; the key is left out when null.
    const char* value;
    bool shown;
};

void PrintTo(const ExitNoticeCase& row, std::ostream* out)
{
    *out << row.name;
}

class ExitNotice : public ::testing::TestWithParam<ExitNoticeCase>
{
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// What the library writes to stderr from hvs_init to hvs_cleanup: the exit line or nothing of it.
TEST_P(ExitNotice, DecidesTheExitLineOnStderr)
{
    const ExitNoticeCase row = GetParam();
    inFreshProcess([&] {
        Sandbox box;
        hvtest::IniConfig config = hvtest::loopbackConfig(box.port, box.logDir);
        if (row.value)
            config.extra.push_back({ "log/exit_notice", row.value });
        const std::string ini = box.writeIni("exit.ini", config);
        const std::string errPath = box.dir.file("stderr.txt");
        const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(errFile, 0);
        const int savedErr = ::dup(2);
        ::dup2(errFile, 2);
        const int32_t initResult = hvs_init(ini.c_str());
        hvs_cleanup();
        std::fflush(stderr);
        ::dup2(savedErr, 2);
        ::close(savedErr);
        ::close(errFile);
        ASSERT_EQ(initResult, 0);
        const std::string err = readAll(errPath);
        EXPECT_EQ(err.find("Exiting, log location: ") != std::string::npos, row.shown) << err;
        EXPECT_EQ(countOf(box.logEntries(), "INFO HALVO Server Cleanup Completed"), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, ExitNotice,
    ::testing::Values(ExitNoticeCase { "Default", nullptr, true }, ExitNoticeCase { "True", "true", true },
        ExitNoticeCase { "False", "false", false }, ExitNoticeCase { "Zero", "0", false }),
    [](const ::testing::TestParamInfo<ExitNoticeCase>& rowInfo) { return std::string(rowInfo.param.name); });

namespace {

struct AdmissionCase
{
    const char* name;
    // "network/host" and the address the client connects from.
    QByteArray admitted;
    QByteArray from;
    bool logged;
};

void PrintTo(const AdmissionCase& row, std::ostream* out)
{
    *out << row.name;
}

class AdmissionLog : public ::testing::TestWithParam<AdmissionCase>
{
};

} // namespace

// An admitted client is named by its address and port on a line of its own; a refused one is not.
TEST_P(AdmissionLog, NamesTheAdmittedPeer)
{
    const AdmissionCase row = GetParam();
    inFreshProcess([&] {
        WireHostOptions options;
        options.host = row.admitted;
        WireHost host(options);
        ASSERT_TRUE(host.running());
        std::unique_ptr<HvClient> client = host.openClient(row.from);
        ASSERT_TRUE(client);
        ASSERT_TRUE(host.waitForLog(row.logged ? "Client admitted: " : "Socket peer address incorrect", 5000));
        const QList<QByteArray> lines = host.logLines();
        const std::regex admittedLine("INFO Client admitted: (::ffff:)?"
            + std::regex_replace(row.from.toStdString(), std::regex("\\."), "\\.") + " port [1-9][0-9]*");
        int admitted = 0;
        for (const QByteArray& line : lines)
            admitted += std::regex_match(line.toStdString(), admittedLine) ? 1 : 0;
        EXPECT_EQ(admitted, row.logged ? 1 : 0);
        EXPECT_EQ(countStartingWith(lines, "INFO Client admitted: "), row.logged ? 1 : 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, AdmissionLog,
    ::testing::Values(AdmissionCase { "Admitted", "127.0.0.1", "127.0.0.1", true },
        AdmissionCase { "AdmittedOtherLoopback", "127.0.0.2", "127.0.0.2", true },
        AdmissionCase { "Refused", "127.0.0.2", "127.0.0.1", false }),
    [](const ::testing::TestParamInfo<AdmissionCase>& rowInfo) { return std::string(rowInfo.param.name); });

namespace {

std::mutex hostMessagesLock;
std::vector<std::string> hostMessages;

void hostHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> lock(hostMessagesLock);
    hostMessages.push_back(message.toStdString());
}

bool hostSaw(const std::string& message)
{
    std::lock_guard<std::mutex> lock(hostMessagesLock);
    return std::find(hostMessages.begin(), hostMessages.end(), message) != hostMessages.end();
}

// A warning raised on the thread of the application object that the library made.
void warnOnLibraryAppThread(const char* text)
{
    ASSERT_TRUE(QCoreApplication::instance());
    ASSERT_TRUE(QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text] { qWarning("%s", text); }, Qt::BlockingQueuedConnection));
}

} // namespace

// While the context exists, Qt's warnings on the library's threads go to the log; the host's own
// go to the host's handler, which is back in place after clean-up.
TEST(QtMessages, LibraryThreadsWarningsGoToTheLogUntilCleanup)
{
    inFreshProcess([] {
        qInstallMessageHandler(hostHandler);
        Sandbox box;
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        warnOnLibraryAppThread("routed while the context exists");
        qWarning("from a host thread");
        hvs_cleanup();
        EXPECT_EQ(qInstallMessageHandler(hostHandler), hostHandler);
        warnOnLibraryAppThread("after clean-up");

        const std::vector<std::string> entries = box.logEntries();
        EXPECT_EQ(countOf(entries, "WARNING Qt: routed while the context exists"), 1) << joinLines(entries);
        EXPECT_EQ(countOf(entries, "WARNING Qt: from a host thread"), 0);
        EXPECT_EQ(countOf(entries, "WARNING Qt: after clean-up"), 0);
        EXPECT_FALSE(hostSaw("routed while the context exists"));
        EXPECT_TRUE(hostSaw("from a host thread"));
        EXPECT_TRUE(hostSaw("after clean-up"));
    });
}

namespace {

struct LevelCase
{
    const char* name;
    // The value of "log/level"; the key is left out when null.
    const char* value;
    bool infoWritten;
    bool warningWritten;
};

void PrintTo(const LevelCase& row, std::ostream* out)
{
    *out << row.name;
}

class LogLevel : public ::testing::TestWithParam<LevelCase>
{
};

} // namespace

// A served request and a WARNING of the configuration's read: only entries of the level and up
// reach the file, whose header and footer stay.
TEST_P(LogLevel, WritesOnlyEntriesOfTheLevelAndAbove)
{
    const LevelCase row = GetParam();
    inFreshProcess([&] {
        WireHostOptions options;
        if (row.value)
            options.extraKeys.append(qMakePair(QByteArray("log/level"), QByteArray(row.value)));
        options.extraKeys.append(qMakePair(QByteArray("network/prot"), QByteArray("0")));
        WireHost host(options);
        ASSERT_TRUE(host.running());
        std::unique_ptr<HvClient> client = host.connectClient();
        ASSERT_TRUE(client);
        ASSERT_EQ(HvClientStatus::Ok, client->sendRequest(HvClientMsg::makeRequest(1, "ping")));
        WireNotice notice;
        ASSERT_TRUE(host.nextMessage(&notice, 5000));
        ASSERT_EQ(notice.type, HVS_MSG_REQ);
        ASSERT_EQ(hvs_msgout_create_new_response(0, ""), 0);
        int32_t id = 0;
        ASSERT_EQ(hvs_msgout_send(&id), 0);
        HvMsg response;
        ASSERT_EQ(HvClientStatus::Ok, client->waitMsg(&response, 5000));
        hvs_cleanup();

        const QList<QByteArray> entries = host.logLines();
        EXPECT_EQ(countStartingWith(entries, "INFO ") > 0, row.infoWritten);
        EXPECT_EQ(countStartingWith(entries, "INFO command SendMessage {"), row.infoWritten ? 1 : 0);
        EXPECT_EQ(countStartingWith(entries, "WARNING Unknown setting network/prot (network/port?)"),
            row.warningWritten ? 1 : 0);
        const std::vector<std::string> lines = hvtest::logLinesIn(host.directory());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return startsWith(line, "CREATED LOG FILE AT: "); }),
            1);
        EXPECT_TRUE(startsWith(lines.back(), "LOG FILE SHUTDOWN AT: ")) << joinLines(lines);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, LogLevel,
    ::testing::Values(LevelCase { "Default", nullptr, true, true }, LevelCase { "Info", "INFO", true, true },
        LevelCase { "Warning", "WARNING", false, true }, LevelCase { "Error", "ERROR", false, false }),
    [](const ::testing::TestParamInfo<LevelCase>& rowInfo) { return std::string(rowInfo.param.name); });
