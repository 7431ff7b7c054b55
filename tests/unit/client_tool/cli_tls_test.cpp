/*
 * Runs halvo-client with TLS options and checks its exit code and its output. In the first test a
 * TlsFront with test certificates stands before a plain ScriptedServer: the client connects to the
 * front's port, and the script behind it answers the protocol handshake. In the second test the
 * client connects straight to a ScriptedServer and so meets no TLS at all.
 */
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "clitestsupport.h"
#include "tlsfront.h"

namespace {

QString cert(const char* name)
{
    return QString::fromStdString(TlsTestCerts::get().path(name));
}

// The name picks a .pem and .key pair. Setting clientCaFile is what makes the front ask the client
// for a certificate.
TlsFront::Settings serverWith(const char* name, bool askForClient)
{
    TlsFront::Settings settings;
    settings.certificateFile = TlsTestCerts::get().path((std::string(name) + ".pem").c_str());
    settings.keyFile = TlsTestCerts::get().path((std::string(name) + ".key").c_str());
    if (askForClient) {
        settings.clientCaFile = TlsTestCerts::get().path("ca.pem");
    }
    return settings;
}

void answerHandshakeThenWait(ScriptedPeer& peer)
{
    if (peer.answerHandshake()) {
        peer.waitForEnd();
    }
}

} // namespace

// halvo-client against a TLS server: what each way of meeting it ends with.
TEST(CliTls, ExitCodeTable)
{
    const QString pin = QString::fromLatin1(TlsTestCerts::get().fingerprint("server.sha256"));
    // A real fingerprint, but of the client's certificate, so its row tests a pin that belongs to
    // another certificate and not one that is malformed.
    const QString wrongPin = QString::fromLatin1(TlsTestCerts::get().fingerprint("client.sha256"));
    const QStringList clientCert = { "--tls-cert", cert("client.pem"), "--tls-key", cert("client.key") };
    struct Row
    {
        const char* name;
        const char* serverCert;
        bool askForClient;
        QStringList args;
        int exitCode;
        const char* text; // in stdout for 0, else in stderr
        const char* clientName;
        // Set in the one row whose outcome can vary: there 7 and 3 both pass, but stderr must
        // contain the text either way.
        int otherExitCode = -1;
    };
    const Row rows[] = {
        { "CA", "server", false, { "--tls-ca", cert("ca.pem") }, 0, "agreed version: 3", "" },
        { "pin", "server", false, { "--tls-fingerprint", pin }, 0, "agreed version: 3", "" },
        { "client certificate asked for", "server", true, QStringList { "--tls-ca", cert("ca.pem") } + clientCert, 0,
            "agreed version: 3", "halvo test client" },
        { "server of another CA", "other-server", false, { "--tls-ca", cert("ca.pem") }, 7, "not accepted", "" },
        { "expired server", "expired-server", false, { "--tls-ca", cert("ca.pem") }, 7, "expired", "" },
        { "pin not matching", "server", false, { "--tls-fingerprint", wrongPin }, 7, "pinned", "" },
        // The server's alert, or only its close when the alert is lost in its reset.
        { "no client certificate", "server", true, { "--tls-ca", cert("ca.pem") }, 7, "certificate", "", 3 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer backend(answerHandshakeThenWait);
        TlsFront front(serverWith(row.serverCert, row.askForClient), backend.port());
        const ClientRun run =
            runClient(row.args + QStringList { "-W", "5", "127.0.0.1:" + QString::number(front.port()), "connect" });
        ASSERT_TRUE(run.finished);
        EXPECT_TRUE(run.exitCode == row.exitCode || run.exitCode == row.otherExitCode) << run.err.constData();
        EXPECT_TRUE((row.exitCode == 0 ? run.out : run.err).contains(row.text))
            << run.out.constData() << run.err.constData();
        // Comes before clientName() is read. The expected name is empty except in the row where
        // the client presents its certificate.
        front.finish();
        EXPECT_EQ(front.clientName(), QByteArray(row.clientName));
    }
}

// A server that is not TLS: an answer in plain text, or none at all, ends the run within -W.
TEST(CliTls, PlainServerEndsTheRunWithinTheTimeOut)
{
    struct Row
    {
        const char* name;
        ScriptedServer::Script script;
        int exitCode;
        const char* text;
    };
    // Plain text in place of a TLS answer counts as a TLS failure, 7. Silence lasts until -W runs
    // out and counts as a time-out, 2.
    const Row rows[] = {
        { "answers in plain text", [](ScriptedPeer& peer) { peer.writeLine("qiv_YQ"), peer.waitForEnd(); }, 7,
            "TLS handshake" },
        { "stops mid-handshake", [](ScriptedPeer& peer) { peer.waitForEnd(); }, 2, "timed out" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(row.script);
        QElapsedTimer timer;
        timer.start();
        const ClientRun run = runClient(
            { "--tls-ca", cert("ca.pem"), "-W", "1", "127.0.0.1:" + QString::number(server.port()), "connect" });
        ASSERT_TRUE(run.finished);
        // The client gives up after 1 s; the other 3 s leave room for starting and ending the
        // process on a loaded machine.
        EXPECT_LT(timer.elapsed(), 4000);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.constData();
        EXPECT_TRUE(run.err.contains(row.text)) << run.err.constData();
    }
}
