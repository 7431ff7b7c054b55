#include <QDeadlineTimer>

#include <csignal>
#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

// Longer than the 10 s after which listen used to give up.
constexpr int kQuietMs = 10500;

int keepAlivesWithin(ScriptedPeer& peer, int limitMs)
{
    int keepAlives = 0;
    const QDeadlineTimer deadline(limitMs);
    QByteArray line;
    while (!deadline.hasExpired() && peer.readLine(&line, int(std::max<qint64>(deadline.remainingTime(), 1)))) {
        QByteArray payload;
        QByteArray json;
        HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json);
        HvMsg msg;
        msg.fromJson(json);
        keepAlives += msg.type() == ALI ? 1 : 0;
    }
    return keepAlives;
}

// The one slow test: a quiet server, a client that keeps the link alive and goes on waiting.
TEST(CliListenWait, WithoutATimeOutListenOutlastsAQuietServer)
{
    int keepAlives = 0;
    ScriptedServer server([&keepAlives](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            keepAlives = keepAlivesWithin(peer, kQuietMs);
            peer.writeMsg(signalMsg("late", 2));
            peer.readUntilClosed();
        }
    });
    const ClientRun run = runClient({ "--count", "1", server.endpoint(), "listen" });
    server.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out, QByteArray("type: SIG\nid: 2\nver: 3\nname: \"late\"\nparams: 0\n"));
    // One every 4 s of the client's silence.
    EXPECT_GE(keepAlives, 2);
}

struct Stop
{
    const char* name;
    QStringList options;
    int signal; // 0: none, the time-out ends the run
    int exitCode;
    const char* err;
};

// Each run receives one SIG, then waits for more until it is stopped.
TEST(CliListenWait, StopsBySignalOrTimeOut)
{
    const Stop stops[] = {
        { "SIGINT", {}, SIGINT, 0, "" },
        { "SIGTERM", { "-v" }, SIGTERM, 0, "halvo-client: stopped by a signal\n" },
        { "-W", { "-W", "0.3" }, 0, 4, "halvo-client: time-out waiting for a further message (0.3 s)\n" },
    };
    for (const Stop& stop : stops) {
        QList<HvMsg> fromClient;
        ScriptedPeer::End end = ScriptedPeer::End::StillOpen;
        ScriptedServer server([&fromClient, &end](ScriptedPeer& peer) {
            if (peer.answerHandshake()) {
                peer.writeMsg(signalMsg("s", 4));
                fromClient.append(peer.readMsg());
                end = peer.waitForEnd();
            }
        });
        RunningClient client(stop.options + QStringList { server.endpoint(), "listen" });
        ASSERT_TRUE(client.started());
        const bool printed = client.waitForOutput("name: \"s\"");
        if (stop.signal != 0) {
            client.signal(stop.signal);
        }
        const ClientRun run = client.finish();
        server.finish();
        EXPECT_TRUE(printed) << stop.name;
        EXPECT_EQ(run.exitCode, stop.exitCode) << stop.name;
        const QByteArray err = run.err.right(qstrlen(stop.err));
        EXPECT_EQ(err, QByteArray(stop.err)) << stop.name << ": " << run.err.constData();
        ASSERT_EQ(fromClient.size(), 1) << stop.name;
        EXPECT_EQ(fromClient[0].type(), ACK) << stop.name;
        EXPECT_EQ(fromClient[0].reqId(), 4) << stop.name;
        // A clean end: the connection closed after what was written.
        EXPECT_EQ(end, ScriptedPeer::End::Fin) << stop.name;
    }
}

} // namespace
