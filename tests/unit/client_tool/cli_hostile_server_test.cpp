#include "clitestsupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A server that misbehaves on purpose, and what the client must make of it.
struct Hostile
{
    const char* name;
    // After HOST:PORT.
    QStringList args;
    std::function<void(ScriptedPeer&)> script;
    int exitCode;
    QByteArray out;
    QByteArray err;
};

void expectOutcomes(const std::vector<Hostile>& rows)
{
    for (const Hostile& row : rows) {
        ScriptedServer server(row.script);
        const ClientRun run = runClient(QStringList { server.endpoint() } + row.args);
        server.finish();
        EXPECT_TRUE(run.finished) << row.name;
        EXPECT_EQ(run.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(run.out, row.out) << row.name;
        EXPECT_EQ(run.err, row.err) << row.name;
    }
}

std::function<void(ScriptedPeer&)> agreeingOn(int32_t version)
{
    return [version](ScriptedPeer& peer) {
        if (peer.answerHandshake(version)) {
            peer.readUntilClosed();
        }
    };
}

TEST(CliHostileServer, AgreedVersionMustBeOneOffered)
{
    const QStringList connect { "--versions", "1,2", "connect" };
    expectOutcomes({
        { "7", connect, agreeingOn(7), 5, "",
            "halvo-client: handshake failed: exchange 3: the server agreed on version 7, which was not offered "
            "(1,2)\n" },
        { "0", connect, agreeingOn(0), 5, "",
            "halvo-client: handshake failed: exchange 3: the server agreed on version 0, which means none\n" },
        { "-3", connect, agreeingOn(-3), 5, "",
            "halvo-client: handshake failed: exchange 3: the server agreed on version -3, which was not offered "
            "(1,2)\n" },
        { "2", connect, agreeingOn(2), 0, "agreed version: 2\n", "" },
    });
}

} // namespace
