#include "clitestsupport.h"

#include <QDeadlineTimer>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kMaxStartAttempts = 3;
constexpr int kStartLimitMs = 10000;
constexpr int kStopLimitMs = 10000;

// A socket bound to the loopback address and the port (0 for any free one), or -1.
int boundSocket(const char* address, uint16_t port)
{
    const bool v6 = std::strchr(address, ':') != nullptr;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        inet_pton(AF_INET, address, &in4->sin_addr);
        length = sizeof *in4;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

uint16_t portOf(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

} // namespace

ClientRun runClient(const QStringList& args, const QByteArray& input, int limitMs)
{
    QProcess process;
    process.start(HALVO_CLIENT_EXE, args);
    ClientRun run;
    if (!process.waitForStarted(limitMs)) {
        return run;
    }
    process.write(input);
    process.closeWriteChannel();
    run.finished = process.waitForFinished(limitMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(kStopLimitMs);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

bool canBind(const char* address)
{
    const int fd = boundSocket(address, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

uint16_t unusedPort(const char* address)
{
    const int fd = boundSocket(address, 0);
    if (fd < 0) {
        return 0;
    }
    const uint16_t port = portOf(fd);
    ::close(fd);
    return port;
}

EchoHost::EchoHost(const char* clientAddress)
    : m_clientAddress(clientAddress)
{
    for (int attempt = 0; attempt < kMaxStartAttempts && !m_serving; ++attempt) {
        m_serving = start(m_clientAddress);
    }
}

EchoHost::~EchoHost()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.terminate();
    if (!m_process.waitForFinished(kStopLimitMs)) {
        m_process.kill();
        m_process.waitForFinished(kStopLimitMs);
    }
}

QString EchoHost::endpoint() const
{
    const QString host = QString::fromLatin1(m_clientAddress);
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(m_port);
}

bool EchoHost::waitForClientsGone(int count, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    while (m_output.count("echo_host: client gone") < count && !deadline.hasExpired()) {
        collectOutput(50);
    }
    return m_output.count("echo_host: client gone") >= count;
}

bool EchoHost::start(const QByteArray& clientAddress)
{
    m_port = unusedPort(clientAddress.constData());
    QFile ini(m_dir.filePath("echo_host.ini"));
    if (m_port == 0 || !ini.open(QIODevice::WriteOnly)) {
        return false;
    }
    ini.write("[network]\nhost=" + clientAddress + "\nport=" + QByteArray::number(m_port)
              + "\n\n[log]\nlog_dir=logs\n");
    ini.close();
    m_output.clear();
    m_process.setWorkingDirectory(m_dir.path());
    m_process.start(ECHO_HOST_EXE, {"echo_host.ini"});
    const QDeadlineTimer deadline(kStartLimitMs);
    while (!m_output.contains("echo_host: serving") && !deadline.hasExpired()
           && m_process.state() != QProcess::NotRunning) {
        collectOutput(50);
    }
    if (m_output.contains("echo_host: serving")) {
        return true;
    }
    m_process.kill();
    m_process.waitForFinished(kStopLimitMs);
    return false;
}

void EchoHost::collectOutput(int waitMs)
{
    m_process.waitForReadyRead(waitMs);
    m_output += m_process.readAllStandardOutput();
}

bool ScriptPeer::readLine(QByteArray* line, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_buffer.takeLine(line)) {
        char chunk[4096];
        if (!waitReadable(m_fd, int(deadline.remainingTime()))) {
            return false;
        }
        const ssize_t received = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (received <= 0) {
            return false;
        }
        m_buffer.append(chunk, received);
    }
    *line = HvWire::trimmed(*line);
    return true;
}

HvMsg ScriptPeer::readMsg(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray line;
    while (readLine(&line, int(deadline.remainingTime()))) {
        QByteArray payload;
        QByteArray json;
        if (HvWire::decodeMessageLine(line, &payload, &json) != HvWire::Payload::Tagged) {
            return HvMsg();
        }
        HvMsg msg;
        msg.fromJson(json);
        if (msg.type() != ALI) {
            return msg;
        }
    }
    return HvMsg();
}

QList<HvMsg> ScriptPeer::readUntilClosed(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QList<HvMsg> messages;
    QByteArray line;
    while (readLine(&line, int(deadline.remainingTime()))) {
        QByteArray payload;
        QByteArray json;
        HvMsg msg;
        if (HvWire::decodeMessageLine(line, &payload, &json) == HvWire::Payload::Tagged) {
            msg.fromJson(json);
        }
        if (!msg.isEmpty() && msg.type() != ALI) {
            messages.append(msg);
        }
    }
    return messages;
}

void ScriptPeer::writeLine(const QByteArray& line)
{
    const QByteArray bytes = line + "\n";
    ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

void ScriptPeer::writeMsg(const HvMsg& msg)
{
    writeLine(HvWire::encodeMessageLine(msg.toJson()));
}

bool ScriptPeer::answerHandshake(int32_t version)
{
    QByteArray line;
    if (!readLine(&line) || line != "qiv_YQ") {
        return false;
    }
    writeLine(line);
    QByteArray payload;
    QByteArray revision;
    if (!readLine(&line) || HvWire::decodeMessageLine(line, &payload, &revision) != HvWire::Payload::Tagged
        || revision != HvWire::kProtocolRevision) {
        return false;
    }
    writeLine(line);
    const HvMsg srq = readMsg();
    if (srq.type() != SRQ) {
        return false;
    }
    HvMsg srs;
    srs.makeServiceResponse(srq, 0, QByteArray());
    srs.setParamI32("version", version);
    writeMsg(srs);
    return true;
}

ScriptedServer::ScriptedServer(Script script)
{
    m_listenFd = boundSocket("127.0.0.1", 0);
    if (m_listenFd < 0 || ::listen(m_listenFd, 1) != 0) {
        return;
    }
    m_port = portOf(m_listenFd);
    m_thread = std::thread([this, script] {
        if (!waitReadable(m_listenFd, kStartLimitMs)) {
            return;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ScriptPeer peer(fd);
        script(peer);
        ::close(fd);
    });
}

ScriptedServer::~ScriptedServer()
{
    finish();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
}

void ScriptedServer::finish()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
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
