#ifndef WIREFIXTURE_H
#define WIREFIXTURE_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QVector>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "hvclient.h"
#include "hvclientstatus.h"
#include "hvtesttempdir.h"

// Lets GoogleTest show client statuses by name.
inline void PrintTo(HvClientStatus status, std::ostream* out)
{
    *out << hvClientStatusName(status);
}

// What the host reads of one message taken from the incoming queue.
struct WireNotice
{
    int32_t type = 0;
    int32_t id = 0;
    int32_t version = 0;
    QByteArray command;
    int32_t errorCode = 0;
    QByteArray errorText;
    // A BRK's "reason" parameter: why the link ended, in words.
    QByteArray reason;
};

std::ostream& operator<<(std::ostream& out, const WireNotice& notice);
// What the hvs_msgin_* readers give of the library's current incoming message.
WireNotice currentIncomingMessage();

struct WireHostOptions
{
    // The one client address the server admits ("network/host").
    QByteArray host = "127.0.0.1";
    // Passed to hvs_start; an empty list leaves the server initialised but not started.
    QVector<int32_t> versions = { 1 };
    // Further INI keys, as "section/key" and value.
    QList<QPair<QByteArray, QByteArray>> extraKeys;
};

// The host side of a wire test: the library initialised from a fresh configuration in a
// temporary directory, on a free loopback port, with its log file in that directory.
// The library's context exists once per process, so a process holds at most one WireHost;
// its destructor runs hvs_cleanup, after which the library cannot be used again.
class WireHost
{
public:
    explicit WireHost(const WireHostOptions& options = WireHostOptions());
    ~WireHost();
    WireHost(const WireHost&) = delete;
    WireHost& operator=(const WireHost&) = delete;

    // hvs_init's and hvs_start's results (hvs_start's is -1 when it was not called).
    int32_t initResult() const { return initCode; }
    int32_t startResult() const { return startCode; }
    bool running() const { return initCode == 0 && startCode == 0; }
    uint16_t port() const { return listenPort; }
    QByteArray host() const { return hostOptions.host; }

    // Takes the next message of the incoming queue into the library's current incoming
    // message (so the hvs_msgin_* readers see it too), waiting at most timeoutMs for one.
    // False when none came.
    bool nextMessage(WireNotice* notice, int timeoutMs);
    // For a caller that expects nothing: true when no message arrives within forMs; a message
    // that does arrive is taken and reported as a test failure.
    bool queueStaysEmpty(int forMs);
    // The next message (an LNK or BRK notice, as the caller expects), or type 0 when none came.
    WireNotice nextNotice(int timeoutMs);

    // The temporary directory holding the configuration and the log file.
    const std::string& directory() const { return dir.path(); }
    // The entries of the library's log file: level text and message, without the time stamp.
    QList<QByteArray> logLines() const;
    int logCount(const QByteArray& part) const;
    // Waits until at least `count` log entries contain `part`.
    bool waitForLog(const QByteArray& part, int timeoutMs, int count = 1) const;
    // Waits until `part` appears in an entry; the whole entry, or empty.
    QByteArray waitForLogLine(const QByteArray& part, int timeoutMs) const;

    // A client (bound to bindAddress, default: the admitted host) that has finished the
    // handshake offering `versions`; the host's LNK notice has been taken from the queue,
    // so the server is connected. Null on any failure, with the reason added to the test.
    std::unique_ptr<HvClient> connectClient(
        const QVector<int32_t>& versions = { 1 }, const QByteArray& bindAddress = QByteArray());
    // A client whose TCP connection is open, before any handshake line; null on failure.
    // It connects to the loopback address of the bind address's family.
    std::unique_ptr<HvClient> openClient(const QByteArray& bindAddress = QByteArray());

private:
    WireHostOptions hostOptions;
    hvtest::TempDir dir;
    uint16_t listenPort = 0;
    int32_t initCode = -1;
    int32_t startCode = -1;
};

#endif
