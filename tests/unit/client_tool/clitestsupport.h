#ifndef CLITESTSUPPORT_H
#define CLITESTSUPPORT_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <ostream>

#include "hvmsg.h"
#include "hvwire.h"
#include "scriptedserver.h"

// Byte strings in failure messages as text: printable ASCII as it is, every other byte as \xNN.
void PrintTo(const QByteArray& bytes, std::ostream* out);

struct ClientRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs halvo-client with the arguments and the input on its stdin. A run that has not ended
// within limitMs is killed by its pid and reported as not finished.
ClientRun runClient(const QStringList& args, const QByteArray& input = QByteArray(), int limitMs = 20000);

// halvo-client running in the background, for a test that acts while it runs.
class RunningClient
{
public:
    explicit RunningClient(const QStringList& args);
    RunningClient(const RunningClient&) = delete;
    RunningClient& operator=(const RunningClient&) = delete;

    bool started() const { return processStarted; }
    // Waits until stdout holds the text; false when it does not within limitMs.
    bool waitForOutput(const QByteArray& text, int limitMs = 5000);
    // Sends the signal to the client, by its pid.
    void signal(int number);
    // Writes the input and closes the client's stdin, then waits for the end as runClient does.
    ClientRun finish(const QByteArray& input = QByteArray(), int limitMs = 20000);

private:
    QProcess process;
    QByteArray out;
    bool processStarted = false;
};

// The example echo host, started in a temporary directory with an INI of its own on a free
// port; ended by its pid with SIGTERM.
class EchoHost
{
public:
    // admittedAddress: the one client address the host admits (it listens on every address).
    explicit EchoHost(const char* admittedAddress = "127.0.0.1");
    EchoHost(const EchoHost&) = delete;
    EchoHost& operator=(const EchoHost&) = delete;
    ~EchoHost();

    bool serving() const { return hostServing; }
    uint16_t port() const { return hostPort; }
    // HOST:PORT as the client takes it, the host being the admitted address.
    QString endpoint() const;
    // Waits until the host has reported `count` ended connections in all, so that the next
    // client is not turned away as a second one while the host still serves the last.
    bool waitForClientsGone(int count, int limitMs = 5000);

private:
    bool start();
    void collectOutput(int waitMs);

    QTemporaryDir dir;
    QProcess process;
    QByteArray clientAddress;
    QByteArray output;
    uint16_t hostPort = 0;
    bool hostServing = false;
};

// A RES to the request, with the given id and error.
HvMsg responseTo(const HvMsg& request, int32_t id, int32_t errCode = 0, const QByteArray& errText = QByteArray());
// A SIG with the id a server stamped on it; 0 gives the id-less form of an older server.
HvMsg signalMsg(const QByteArray& name, int32_t id, int32_t version = 3);

#endif
