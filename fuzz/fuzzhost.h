#ifndef FUZZHOST_H
#define FUZZHOST_H

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

// One message the host fetched from the library's queue.
struct HostMsg
{
    int32_t type = 0;
    int32_t id = 0;
    int32_t version = 0;
    QByteArray name;
    int32_t errCode = 0;
};

// The library as a host runs it, set up once per process through the C interface: on loopback at
// a free port, with small limits so that inputs reach them. The work folder is the environment's
// HALVO_FUZZ_WORKDIR, else a temporary folder.
class FuzzHost
{
public:
    static constexpr int kMaxLineSize = 4096;
    static constexpr int kMaxQueuedMessages = 8;

    static FuzzHost& instance();
    // Stops and cleans the library up, so that the log is complete before the work folder goes.
    ~FuzzHost();
    // The versions the host starts with; a client offering the same agrees on the largest.
    static QList<int32_t> versions();

    uint16_t port() const { return listenPort; }
    // Moves every queued message to the end of *fetched and follows the link notices.
    void fetchAll(std::vector<HostMsg>* fetched);
    // Fetches until every connection that came up has gone down again, and, with `linkExpected`,
    // until a link's BRK is among them: the count is the worker's published size, so a link that
    // the client saw come up may reach the queue a moment later. The server is then back to
    // listening. False when that takes longer than timeoutMs.
    bool awaitLinksDown(std::vector<HostMsg>* fetched, int timeoutMs, bool linkExpected);

private:
    FuzzHost();
    QByteArray workFolder();
    void writeConfiguration(const QByteArray& iniPath, const QByteArray& logDir) const;

    QTemporaryDir temporary;
    uint16_t listenPort = 0;
    int openLinks = 0;
};

#endif
