// Reference server for the benchmarks: the line protocol done directly, on one thread with epoll
// and non-blocking sockets, with no bridge, no worker thread and no log. It does the work of the
// library behind e2e_echo_host (an ACK for each request, then a RES echoing "s", "i" and "l")
// through the same message codec and line buffer, so that the difference between the two is
// what the library adds around them.
//
//   reference_server [--port P] [--seconds S] [--versions N]
//
// P 0 (the default) lets the system choose; "listening port=P" goes to stdout once it listens.
// The server exits after S seconds (default 60) or on SIGTERM/SIGINT, and agrees on the largest
// version of 1..N (default 3) that the client offers.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hvmsg.h"
#include "hvwire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The library's own limits, so that both servers drop a client for the same reasons.
constexpr milliseconds kHandshakeLimit(5000);
constexpr milliseconds kKeepAliveAfter(5000);
constexpr milliseconds kReceiveSilenceLimit(12000);
constexpr qsizetype kMaxLineBytes = 64 << 20;
constexpr int kMaxUnsentBytes = 64 << 20;
// Bytes taken in by one read pass before its answers go out in one write.
constexpr std::size_t kReadPassBytes = 1 << 20;

volatile std::sig_atomic_t g_stopRequested = 0;

void onStopSignal(int)
{
    g_stopRequested = 1;
}

struct Options
{
    uint16_t port = 0;
    int seconds = 60;
    int32_t maxVersion = 3;
};

bool toLong(const char* text, long minimum, long maximum, long* value)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || parsed < minimum || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; i += 2) {
        long value = 0;
        const std::string name = argv[i];
        const char* text = i + 1 < argc ? argv[i + 1] : nullptr;
        if (text == nullptr)
            return false;
        if (name == "--port" && toLong(text, 0, 65535, &value))
            options->port = uint16_t(value);
        else if (name == "--seconds" && toLong(text, 1, 86400, &value))
            options->seconds = int(value);
        else if (name == "--versions" && toLong(text, 1, 1000000, &value))
            options->maxVersion = int32_t(value);
        else
            return false;
    }
    return true;
}

// Closes with a reset, as the library aborts a connection it does not admit.
void abortSocket(int fd)
{
    const linger hard = { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

class ReferenceServer
{
public:
    explicit ReferenceServer(int32_t highestVersion)
        : maxVersion(highestVersion)
    {
    }

    ~ReferenceServer()
    {
        if (client >= 0)
            close(client);
        if (listener >= 0)
            close(listener);
        if (epoll >= 0)
            close(epoll);
    }

    // The bound port, or 0 with a message on stderr.
    uint16_t listenOn(uint16_t port)
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (epoll < 0 || listener < 0)
            return failed("socket");
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0)
            return failed("bind/listen");
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = listener;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0)
            return failed("epoll_ctl");
        return ntohs(address.sin_port);
    }

    void run(Clock::time_point until)
    {
        epoll_event events[4];
        while (!g_stopRequested) {
            const Clock::time_point current = Clock::now();
            if (current >= until)
                return;
            checkTimers(current);
            // The limits are looked at least once a second, as the library's supervision does.
            const auto left = std::chrono::duration_cast<milliseconds>(until - current).count() + 1;
            const int count = epoll_wait(epoll, events, 4, int(std::min<long long>(left, 1000)));
            for (int i = 0; i < count; ++i) {
                if (events[i].data.fd == listener)
                    acceptPending();
                else if (events[i].data.fd == client)
                    serveClient(events[i].events);
            }
        }
    }

private:
    enum class Stage { Prefix, Revision, Versions, Connected };

    uint16_t failed(const char* what)
    {
        std::fprintf(stderr, "reference_server: %s: %s\n", what, std::strerror(errno));
        return 0;
    }

    void acceptPending()
    {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (client >= 0) {
                abortSocket(fd);
                continue;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            client = fd;
            stage = Stage::Prefix;
            acceptedAt = Clock::now();
            watching = 0;
            watch(EPOLLIN);
        }
    }

    void watch(uint32_t events)
    {
        if (events == watching)
            return;
        epoll_event event {};
        event.events = events;
        event.data.fd = client;
        epoll_ctl(epoll, watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, client, &event);
        watching = events;
    }

    void dropClient()
    {
        epoll_ctl(epoll, EPOLL_CTL_DEL, client, nullptr);
        close(client);
        client = -1;
        watching = 0;
        in.clear();
        out.clear();
    }

    void checkTimers(Clock::time_point current)
    {
        if (client < 0)
            return;
        if (stage != Stage::Connected) {
            if (current - acceptedAt > kHandshakeLimit)
                dropClient();
            return;
        }
        if (current - lastReceived > kReceiveSilenceLimit) {
            dropClient();
            return;
        }
        if (current - lastSent > kKeepAliveAfter) {
            HvMsg alive;
            alive.makeAlive();
            appendMessage(alive);
            lastSent = current;
            if (!flush())
                dropClient();
        }
    }

    void serveClient(uint32_t events)
    {
        bool open = true;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            open = readPass();
        // Answers to what was read before the client closed still go out, as far as they can.
        const bool written = flush();
        if (!open || !written || in.partialLineLength() > kMaxLineBytes) {
            dropClient();
            return;
        }
        uint32_t wanted = out.isEmpty() ? 0u : uint32_t(EPOLLOUT);
        if (out.size() < kMaxUnsentBytes)
            wanted |= EPOLLIN;
        watch(wanted);
    }

    // Takes in what has arrived and answers every complete line; false when the client is to go.
    bool readPass()
    {
        char chunk[64 * 1024];
        std::size_t taken = 0;
        bool open = true;
        while (taken < kReadPassBytes) {
            const ssize_t got = recv(client, chunk, sizeof chunk, 0);
            if (got > 0) {
                in.append(chunk, got);
                taken += std::size_t(got);
                // A short read drained the socket; level-triggered epoll reports what comes next.
                if (std::size_t(got) < sizeof chunk)
                    break;
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                open = false;
            if (got == 0 || errno != EINTR)
                break;
        }
        now = Clock::now();
        QByteArray line;
        while (in.takeLine(&line)) {
            if (!handleLine(HvWire::trimmed(line)))
                return false;
        }
        return open;
    }

    bool handleLine(const QByteArray& line)
    {
        if (stage == Stage::Prefix)
            return handlePrefix(line);
        const QByteArray payload = HvWire::fromBase64Url(line);
        if (payload.isEmpty())
            return true;
        if (payload.at(0) != HvWire::kFormatTag)
            return false;
        switch (stage) {
        case Stage::Revision:
            if (payload.mid(1) != HvWire::kProtocolRevision)
                return false;
            appendEncoded(payload);
            stage = Stage::Versions;
            return true;
        case Stage::Versions:
            return handleVersionRequest(payload.mid(1));
        default:
            return handleMessage(payload.mid(1));
        }
    }

    bool handlePrefix(const QByteArray& line)
    {
        const QByteArray prefix = HvWire::kProtocolPrefix;
        if (!line.startsWith(prefix)
            || HvWire::fromBase64Url(line.mid(prefix.size())) != QByteArray(1, HvWire::kFormatTag))
            return false;
        out.append(prefix);
        HvWire::appendBase64Url(out, QByteArray(1, HvWire::kFormatTag));
        out.append('\n');
        stage = Stage::Revision;
        return true;
    }

    bool handleVersionRequest(const QByteArray& json)
    {
        HvMsg request;
        request.fromJson(json);
        if (request.type() != SRQ || request.name() != "version" || !request.isArray("version"))
            return false;
        int32_t err = 0;
        const int32_t offered = request.getArraySize("version", &err);
        int32_t agreed = 0;
        for (int32_t i = 0; i < offered && err == 0; ++i) {
            const int32_t version = request.getArrayItemI32("version", i, &err);
            if (version >= 1 && version <= maxVersion)
                agreed = std::max(agreed, version);
        }
        if (err != 0 || agreed == 0)
            return false;
        HvMsg answer;
        answer.makeServiceResponse(request, 0, QByteArray());
        answer.setParamI32("version", agreed);
        appendMessage(answer);
        agreedVersion = agreed;
        stage = Stage::Connected;
        lastReceived = now;
        lastSent = now;
        return true;
    }

    bool handleMessage(const QByteArray& json)
    {
        HvMsg msg;
        msg.fromJson(json);
        switch (msg.type()) {
        case REQ:
            if (msg.version() != agreedVersion)
                return false;
            answerRequest(msg);
            break;
        case ACK:
        case ALI:
        case SRQ:
        case SRS:
        case SSI:
            break;
        default:
            return false;
        }
        lastReceived = now;
        return true;
    }

    // What e2e_echo_host answers through the library: the parameters it knows, echoed.
    void answerRequest(const HvMsg& request)
    {
        HvMsg ack;
        ack.makeAck(request, 0, QByteArray());
        appendMessage(ack);

        HvMsg response;
        response.makeResponse(request, 0, QByteArray());
        int32_t err = 0;
        const QByteArray text = request.getParamStr("s", &err);
        if (err == 0)
            response.setParamStr("s", text);
        err = 0;
        const int32_t i32 = request.getParamI32("i", &err);
        if (err == 0)
            response.setParamI32("i", i32);
        err = 0;
        const int64_t i64 = request.getParamI64("l", &err);
        if (err == 0)
            response.setParamI64("l", i64);
        // Even ids from 2, wrapping before the int32 limit, as the library stamps them.
        lastId = lastId >= 2147483646 ? 2 : lastId + 2;
        response.setId(lastId);
        appendMessage(response);
        lastSent = now;
    }

    void appendMessage(const HvMsg& msg) { appendEncoded(HvWire::prependFormatTag(msg.toJson())); }

    void appendEncoded(const QByteArray& payload)
    {
        HvWire::appendBase64Url(out, payload);
        out.append('\n');
    }

    // One write of everything pending; what the socket does not take waits for EPOLLOUT.
    bool flush()
    {
        if (out.isEmpty())
            return true;
        const ssize_t sent = send(client, out.constData(), std::size_t(out.size()), MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (sent == out.size())
            out.resize(0);
        else
            out.remove(0, int(sent));
        return true;
    }

    const int32_t maxVersion;
    int epoll = -1;
    int listener = -1;
    int client = -1;
    uint32_t watching = 0;
    Stage stage = Stage::Prefix;
    HvLineBuffer in;
    QByteArray out;
    int32_t agreedVersion = 0;
    int32_t lastId = 0;
    Clock::time_point now;
    Clock::time_point acceptedAt;
    Clock::time_point lastReceived;
    Clock::time_point lastSent;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: reference_server [--port P] [--seconds S] [--versions N]\n");
        return 2;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const Clock::time_point until = Clock::now() + std::chrono::seconds(options.seconds);
    ReferenceServer server(options.maxVersion);
    const uint16_t port = server.listenOn(options.port);
    if (port == 0)
        return 1;
    std::printf("listening port=%u\n", unsigned(port));
    std::fflush(stdout);
    server.run(until);
    return 0;
}
