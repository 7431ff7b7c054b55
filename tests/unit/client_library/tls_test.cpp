/*
 * Checks the client's TLS side against a TlsFront, which ends the TLS session in front of a plain
 * ScriptedServer, or against a ScriptedServer alone where the peer is not to speak TLS.
 * runThroughFront plays a whole session, from setTls through connecting and the handshake to one
 * request and its RES, and returns the outcome as a TlsRun. The tests vary the certificates, the
 * settings or the peer's behaviour, and match the status with a piece of the error text that gives
 * the reason.
 */
#include <QByteArray>

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "hvclient.h"
#include "scriptedserver.h"
#include "statusprinter.h"
#include "tlsfront.h"

namespace {

constexpr int kTimeoutMs = 3000;

std::string cert(const char* name)
{
    return TlsTestCerts::get().path(name);
}

// The client's settings take paths as QByteArray, the front's as std::string, hence the two
// helpers.
QByteArray certFile(const char* name)
{
    return QByteArray::fromStdString(cert(name));
}

// Judges the server by the CA alone, with neither a pin nor a client certificate.
HvClientTlsConfig trustingCa()
{
    HvClientTlsConfig config;
    config.caFile = certFile("ca.pem");
    return config;
}

// The handshake, then one request answered by its RES; anything else ends the script.
void serveOneRequest(ScriptedPeer& peer)
{
    if (!peer.answerHandshake()) {
        return;
    }
    const HvMsg request = peer.readMsg();
    if (request.type() == REQ) {
        HvMsg answer;
        answer.makeResponse(request, 0, QByteArray());
        answer.setId(2);
        peer.writeMsg(answer);
    }
    peer.waitForEnd();
}

// Connects through a TLS front with the server's certificate, and runs the handshake and one
// request when connecting succeeds.
struct TlsRun
{
    // Both start at a status other than Ok, so a step that was not reached cannot pass for a
    // success: served keeps IoError when connecting fails.
    HvClientStatus connected = HvClientStatus::IoError;
    HvClientStatus served = HvClientStatus::IoError;
    QByteArray error;
    QByteArray clientName;
};

TlsRun runThroughFront(const HvClientTlsConfig& config, const TlsFront::Settings& settings, const QByteArray& host)
{
    TlsRun run;
    // The backend comes first because the front needs its port; being declared later, the front is
    // also destroyed before it.
    ScriptedServer backend(serveOneRequest);
    TlsFront front(settings, backend.port());
    HvClient client;
    EXPECT_EQ(client.setTls(config), HvClientStatus::Ok) << client.errorText().constData();
    run.connected = client.connectTo(host, front.port(), {}, kTimeoutMs);
    // Kept here for a failed connect; after a good one, the text is replaced by that of the last
    // step below.
    run.error = client.errorText();
    if (run.connected == HvClientStatus::Ok) {
        run.served = client.handshake({ 3 }, nullptr, kTimeoutMs);
        const HvMsg request = HvClientMsg::makeRequest(3, "ping");
        HvMsg answer;
        // Each step runs only if the one before gave Ok, so served ends with the status of the
        // first that failed.
        if (run.served == HvClientStatus::Ok) {
            run.served = client.sendRequest(request);
        }
        if (run.served == HvClientStatus::Ok) {
            run.served = client.waitMsg(&answer, kTimeoutMs);
            EXPECT_TRUE(run.served != HvClientStatus::Ok || answer.type() == RES);
        }
        run.error = client.errorText();
    }
    client.close();
    // Closing the client ends the session the front is serving; the front is then finished, and
    // its clientName is read last.
    front.finish();
    run.clientName = front.clientName();
    return run;
}

// A name stands for a pair of files: "server" gives server.pem and server.key.
TlsFront::Settings serverWith(const char* name, const char* address = "127.0.0.1")
{
    TlsFront::Settings settings;
    settings.certificateFile = cert((std::string(name) + ".pem").c_str());
    settings.keyFile = cert((std::string(name) + ".key").c_str());
    settings.address = address;
    return settings;
}

} // namespace

// How the client judges the server's certificate: each row ends connected and served, or with a
// TlsError that says why, never with a plain session.
TEST(ClientTls, ServerCertificateTable)
{
    const QByteArray serverPin = TlsTestCerts::get().fingerprint("server.sha256");
    // The fingerprint of a different certificate is a well-formed pin that does not fit the
    // server, so the refusal comes from the comparison and not from the pin's format.
    const QByteArray otherPin = TlsTestCerts::get().fingerprint("client.sha256");
    QByteArray colonPin;
    for (int i = 0; i < serverPin.size(); i += 2) {
        // Takes two digits at a time and puts a colon before each pair but the first: "ABCD" would
        // become "ab:cd". The 64 digits of a pin give 32 pairs and 31 colons.
        colonPin += (i > 0 ? ":" : "") + serverPin.mid(i, 2).toLower();
    }
    struct Row
    {
        const char* name;
        const char* serverCert;
        const char* frontAddress;
        QByteArray host;
        QByteArray caFile;
        QByteArray pin;
        const char* refusal; // nullptr: served
    };
    const Row rows[] = {
        { "CA, numeric host", "server", "127.0.0.1", "127.0.0.1", certFile("ca.pem"), {}, nullptr },
        { "CA, host name", "server", "127.0.0.1", "localhost", certFile("ca.pem"), {}, nullptr },
        { "pin alone", "server", "127.0.0.1", "127.0.0.1", {}, serverPin, nullptr },
        { "pin with colons, lower case", "server", "127.0.0.1", "127.0.0.1", {}, colonPin, nullptr },
        { "CA and pin", "server", "127.0.0.1", "127.0.0.1", certFile("ca.pem"), serverPin, nullptr },
        { "another CA", "other-server", "127.0.0.1", "127.0.0.1", certFile("ca.pem"), {}, "not accepted" },
        { "expired", "expired-server", "127.0.0.1", "127.0.0.1", certFile("ca.pem"), {}, "expired" },
        { "another address", "server", "127.0.0.2", "127.0.0.2", certFile("ca.pem"), {}, "not accepted" },
        { "pin of another certificate", "server", "127.0.0.1", "127.0.0.1", {}, otherPin, "pinned" },
        { "CA good, pin wrong", "server", "127.0.0.1", "127.0.0.1", certFile("ca.pem"), otherPin, "pinned" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HvClientTlsConfig config;
        config.caFile = row.caFile;
        config.fingerprint = row.pin;
        const TlsRun run = runThroughFront(config, serverWith(row.serverCert, row.frontAddress), row.host);
        if (row.refusal == nullptr) {
            EXPECT_EQ(run.connected, HvClientStatus::Ok) << run.error.constData();
            EXPECT_EQ(run.served, HvClientStatus::Ok) << run.error.constData();
        } else {
            EXPECT_EQ(run.connected, HvClientStatus::TlsError);
            EXPECT_TRUE(run.error.contains(row.refusal)) << run.error.constData();
        }
    }
}

TEST(ClientTls, ClientCertificateShownWhenTheServerAsks)
{
    TlsFront::Settings settings = serverWith("server");
    // Naming a client CA makes the front ask for a client certificate; the second run below keeps
    // this setting and leaves out only the certificate.
    settings.clientCaFile = cert("ca.pem");
    HvClientTlsConfig config = trustingCa();
    config.certificateFile = certFile("client.pem");
    config.privateKeyFile = certFile("client.key");
    const TlsRun run = runThroughFront(config, settings, "127.0.0.1");
    EXPECT_EQ(run.served, HvClientStatus::Ok) << run.error.constData();
    EXPECT_EQ(run.clientName, QByteArray("halvo test client"));

    // Without one, the server ends the session after the client's side of the TLS handshake
    // (TLS 1.3): a TlsError that says so, or a plain close when its alert is lost in its reset.
    const TlsRun without = runThroughFront(trustingCa(), settings, "127.0.0.1");
    // connectTo may already have returned Ok when the refusal arrives, so the status is taken from
    // whichever step met it.
    const HvClientStatus ended = without.connected == HvClientStatus::Ok ? without.served : without.connected;
    // Refused is what handshake gives when the connection ends in place of an answer.
    EXPECT_TRUE(ended == HvClientStatus::TlsError || ended == HvClientStatus::Refused) << hvClientStatusName(ended);
    // Reads as "if it is a TlsError, its text names the certificate"; a plain close has no such
    // text to check.
    EXPECT_TRUE(ended != HvClientStatus::TlsError || without.error.contains("certificate"))
        << without.error.constData();
}

// Servers that do not speak TLS: each ends within the connect time-out with its reason.
TEST(ClientTls, ServerThatIsNotTlsEndsTheConnectWithItsReason)
{
    struct Row
    {
        const char* name;
        ScriptedServer::Script script;
        HvClientStatus status;
        const char* reason;
    };
    const Row rows[] = {
        { "answers in plain text", [](ScriptedPeer& peer) { peer.writeLine("qiv_YQ"), peer.waitForEnd(); },
            HvClientStatus::TlsError, "TLS handshake" },
        { "closes", [](ScriptedPeer& peer) { peer.close(); }, HvClientStatus::TlsError, "closed" },
        { "stops mid-handshake", [](ScriptedPeer& peer) { peer.waitForEnd(); }, HvClientStatus::Timeout, "timed out" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(row.script);
        HvClient client;
        ASSERT_EQ(client.setTls(trustingCa()), HvClientStatus::Ok);
        const auto start = std::chrono::steady_clock::now();
        // The 1000 ms have to cover the TLS handshake too: in the last row the TCP connection
        // opens at once and only the handshake stalls.
        EXPECT_EQ(client.connectTo("127.0.0.1", server.port(), {}, 1000), row.status);
        // The bound is loose, for slow machines, but still tells a time-out that works from a
        // connect that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_TRUE(client.errorText().contains(row.reason)) << client.errorText().constData();
        EXPECT_FALSE(client.isOpen());
    }
}

// Records that the read took whole stay decrypted in the session, where poll() cannot see them:
// the last lines of a burst must come out without more bytes arriving.
TEST(ClientTls, LinesHeldInTheSessionAreReadWithoutNewInput)
{
    // The sizes include the line feed. A TLS record holds at most 16384 bytes of plaintext, so
    // many lines of 100 fit into one, lines of 16383 can drift across the record borders, and one
    // of 40000 needs at least three records.
    for (const int lineSize : { 100, 1000, 16383, 40000 }) {
        SCOPED_TRACE(lineSize);
        constexpr int kBurst = 400000;
        const QByteArray line(lineSize - 1, 'x');
        ScriptedServer backend([&line](ScriptedPeer& peer) {
            QByteArray burst;
            // Adds whole lines until the burst holds at least kBurst bytes, so it can end up
            // longer than that.
            while (burst.size() < kBurst) {
                burst += line + '\n';
            }
            peer.write(burst);
            peer.waitForEnd();
        });
        TlsFront front(serverWith("server"), backend.port());
        HvClient client;
        ASSERT_EQ(client.setTls(trustingCa()), HvClientStatus::Ok);
        ASSERT_EQ(client.connectTo("127.0.0.1", front.port(), {}, kTimeoutMs), HvClientStatus::Ok);
        // Rounds up, to match the loop that built the burst: a size of 16383 gives 25 lines or
        // 409575 bytes, a size of 100 exactly 4000 lines.
        const int lines = (kBurst + lineSize - 1) / lineSize;
        QByteArray received;
        for (int i = 0; i < lines; ++i) {
            // The backend sends nothing after the burst and keeps the connection open, so a line
            // stuck in the session shows up as a time-out here.
            ASSERT_EQ(client.readLine(&received, kTimeoutMs), HvClientStatus::Ok) << "line " << i;
            ASSERT_EQ(received, line);
        }
        client.close();
    }
}

TEST(ClientTls, RefusedSettingsNameTheirReason)
{
    struct Row
    {
        const char* name;
        HvClientTlsConfig config;
        const char* reason;
    };
    const QByteArray ca = certFile("ca.pem");
    // The inner braces fill the settings by position: CA file, fingerprint, certificate file, key
    // file. Reordering those fields would change what the rows test. The two pin rows separate
    // length from content: "ABCDEF" is hex but short, while 64 times 'g' has the right length and
    // no hex digit.
    const Row rows[] = {
        { "CA missing", { "no-such-ca.pem", {}, {}, {} }, "no-such-ca.pem" },
        { "CA not PEM", { certFile("server.sha256"), {}, {}, {} }, "server.sha256" },
        { "pin too short", { {}, "ABCDEF", {}, {} }, "64 hex digits" },
        { "pin not hex", { {}, QByteArray(64, 'g'), {}, {} }, "64 hex digits" },
        { "certificate without key", { ca, {}, certFile("client.pem"), {} }, "needs its key" },
        { "key of another certificate", { ca, {}, certFile("client.pem"), certFile("server.key") }, "does not match" },
        { "key missing", { ca, {}, certFile("client.pem"), "no-such.key" }, "no-such.key" },
        { "certificate and key, no way to check the server", { {}, {}, certFile("client.pem"), certFile("client.key") },
            "CA or the server's fingerprint" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HvClient client;
        // setTls itself refuses the settings, before any connection, so no server is needed.
        EXPECT_EQ(client.setTls(row.config), HvClientStatus::TlsError);
        EXPECT_TRUE(client.errorText().contains(row.reason)) << client.errorText().constData();
        // The text may name a key file but must not carry any of its contents.
        EXPECT_FALSE(client.errorText().contains("PRIVATE KEY"));
    }
}
