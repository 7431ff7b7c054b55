/*
 * Starts halvo-client and the example echo host as child processes, and builds messages for the
 * scripted servers. A RunningClient collects stdout in waitForOutput() and hands over the full
 * result in finish(); runClient() does both steps in one go. An EchoHost writes its own INI,
 * starts the host and watches its stdout for the lines that tell its state. Waits are bounded, so
 * a stuck child fails a test instead of hanging it.
 */
#include "clitestsupport.h"

#include <QDeadlineTimer>
#include <QFile>

#include <csignal>

namespace {

constexpr int kMaxStartAttempts = 3;
constexpr int kStartLimitMs = 10000;
constexpr int kStopLimitMs = 10000;

} // namespace

// Stays in the global namespace, where QByteArray lives, because googletest finds PrintTo() by
// argument-dependent lookup.
void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    static const char hex[] = "0123456789abcdef";
    *out << '"';
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so that a printed \x0a can only mean a newline
        // byte and not four literal characters.
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            *out << c;
        } else {
            *out << "\\x" << hex[u >> 4] << hex[u & 0xF];
        }
    }
    *out << '"';
}

ClientRun runClient(const QStringList& args, const QByteArray& input, int limitMs)
{
    RunningClient client(args);
    return client.finish(input, limitMs);
}

RunningClient::RunningClient(const QStringList& args)
{
    process.start(HALVO_CLIENT_EXE, args);
    processStarted = process.waitForStarted(kStartLimitMs);
}

bool RunningClient::waitForOutput(const QByteArray& text, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    // Reads in slices of 50 ms and adds to what is already held, so a text split over two reads is
    // still found.
    while (!out.contains(text) && !deadline.hasExpired() && process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
    }
    return out.contains(text);
}

void RunningClient::signal(int number)
{
    // A pid of 0 would signal the whole process group.
    const qint64 pid = process.processId();
    if (pid > 0) {
        ::kill(pid_t(pid), number);
    }
}

ClientRun RunningClient::finish(const QByteArray& input, int limitMs)
{
    ClientRun run;
    if (!processStarted) {
        return run;
    }
    process.write(input);
    process.closeWriteChannel();
    run.finished = process.waitForFinished(limitMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(kStopLimitMs);
    }
    // A crash or a kill, including the one above after the limit, gives -1 and not an exit code.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Output that waitForOutput() has already taken from the process comes first, so the result
    // holds stdout from the beginning.
    run.out = out + process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

EchoHost::EchoHost(const char* admittedAddress)
    : clientAddress(admittedAddress)
{
    // Each attempt asks for a port anew, so one taken by another process in the meantime costs
    // just that attempt.
    for (int attempt = 0; attempt < kMaxStartAttempts && !hostServing; ++attempt) {
        hostServing = start();
    }
}

EchoHost::~EchoHost()
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(kStopLimitMs)) {
        process.kill();
        process.waitForFinished(kStopLimitMs);
    }
}

QString EchoHost::endpoint() const
{
    const QString host = QString::fromLatin1(clientAddress);
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 5000
    // gives [::1]:5000.
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(hostPort);
}

bool EchoHost::waitForClientsGone(int count, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    while (output.count("echo_host: client gone") < count && !deadline.hasExpired()) {
        collectOutput(50);
    }
    return output.count("echo_host: client gone") >= count;
}

bool EchoHost::start()
{
    hostPort = unusedPort(clientAddress.constData());
    QFile ini(dir.filePath("echo_host.ini"));
    if (hostPort == 0 || !ini.open(QIODevice::WriteOnly)) {
        return false;
    }
    ini.write(
        "[network]\nhost=" + clientAddress + "\nport=" + QByteArray::number(hostPort) + "\n\n[log]\nlog_dir=logs\n");
    ini.close();
    output.clear();
    // The INI name and log_dir are relative, so both resolve inside the temporary directory.
    process.setWorkingDirectory(dir.path());
    process.start(ECHO_HOST_EXE, { "echo_host.ini" });
    const QDeadlineTimer deadline(kStartLimitMs);
    while (
        !output.contains("echo_host: serving") && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        collectOutput(50);
    }
    if (output.contains("echo_host: serving")) {
        return true;
    }
    // The process must have ended before the next attempt can start it again.
    process.kill();
    process.waitForFinished(kStopLimitMs);
    return false;
}

void EchoHost::collectOutput(int waitMs)
{
    process.waitForReadyRead(waitMs);
    output += process.readAllStandardOutput();
}

HvMsg responseTo(const HvMsg& request, int32_t id, int32_t errCode, const QByteArray& errText)
{
    HvMsg res;
    res.makeResponse(request, errCode, errText);
    res.setId(id);
    return res;
}

HvMsg signalMsg(const QByteArray& name, int32_t id, int32_t version)
{
    HvMsg sig;
    sig.makeSignal(version, name);
    sig.setId(id);
    return sig;
}
