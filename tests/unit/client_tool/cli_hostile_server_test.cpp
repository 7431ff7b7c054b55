/*
 * Starts the client tool against servers scripted to misbehave and checks how it ends: its exit
 * code, and what it wrote to stdout and stderr. A script gets a ScriptedPeer and plays the
 * server's side, mostly a handshake followed by bad input. Tables of Hostile rows go through
 * expectOutcomes, which compares both streams byte for byte. The flood tests measure time as well
 * and cannot foresee how many messages get printed, so they have checks of their own. Their
 * scripts write into locals of the test, which are read after server.finish().
 */
#include <QElapsedTimer>

#include <csignal>
#include <functional>
#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

// A server that misbehaves on purpose, and what the client must make of it.
struct Hostile
{
    const char* name;
    // After HOST:PORT.
    QStringList args;
    std::function<void(ScriptedPeer&)> script;
    // In these rows 5 goes with a failed handshake or a protocol error, 6 with an answer that
    // carries an error code, and 0 with success.
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// Each row gets a server of its own. The checks are EXPECT and carry the row's name, so the rows
// after a failing one still run.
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

// The version is captured by value because the returned script runs after this call is over.
// Reading on after the answer leaves it to the client to end the connection.
std::function<void(ScriptedPeer&)> agreeingOn(int32_t version)
{
    return [version](ScriptedPeer& peer) {
        if (peer.answerHandshake(version)) {
            peer.readUntilClosed();
        }
    };
}

// Versions 7 and -3 are outside the offer, 0 has a message of its own, and 2 is the counter-check
// that an offered version still passes.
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

// After the handshake: `then`, then reading until the client is gone.
std::function<void(ScriptedPeer&)> afterHandshake(std::function<void(ScriptedPeer&)> then)
{
    return [then](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            then(peer);
            peer.readUntilClosed();
        }
    };
}

// The ACK of the request, then a RES with that error.
std::function<void(ScriptedPeer&)> answeringWithError(int32_t errCode, const QByteArray& errText)
{
    return afterHandshake([errCode, errText](ScriptedPeer& peer) {
        // Read first, because the ACK and the RES both refer to this request; its id 1 is the
        // req_id in the expected output.
        const HvMsg req = peer.readMsg();
        HvMsg ack;
        ack.makeAck(req, 0, QByteArray());
        peer.writeMsg(ack);
        peer.writeMsg(responseTo(req, 2, errCode, errText));
    });
}

HvMsg signalWithHostileNames()
{
    HvMsg sig = signalMsg("s\x1b]0;x\x07", 2);
    sig.setParamI32("\ntype: RES\nreq_id: 1\x1b[2J", 1);
    // Built from two parts because "\x07a" in one literal would be the single hex escape 0x7a, the
    // letter z. This key is added last but printed first, as byte 7 sorts before the line feed,
    // byte 10.
    sig.addArrayItemStr(QByteArray(1, '\x07') + "a", "x\ny");
    return sig;
}

// Control bytes never reach the terminal, and no text of the server's makes a line of its own.
TEST(CliHostileServer, PeerTextIsEscapedWhereverItIsShown)
{
    const QByteArray errText = "unknown request \"nope\"\n\x1b[2Jforged";
    // A raw string, so its backslashes are real characters of the expected output: the line feed
    // has to appear as \n in two characters, the ESC as \x1b in four.
    const QByteArray shownErrText = R"("unknown request \"nope\"\n\x1b[2Jforged")";
    expectOutcomes({
        { "err_text", { "request", "p" }, answeringWithError(1, errText), 6,
            "type: RES\nid: 2\nreq_id: 1\nver: 3\nname: \"p\"\nerr_code: 1\nerr_text: " + shownErrText
                + "\nparams: 0\n",
            "halvo-client: the server answered request 1 with error code 1 " + shownErrText + "\n" },
        { "names and values", { "--count", "1", "listen" },
            afterHandshake([](ScriptedPeer& peer) { peer.writeMsg(signalWithHostileNames()); }), 0,
            "type: SIG\nid: 2\nver: 3\nname: \"s\\x1b]0;x\\x07\"\nparams: 2\n  \"\\x07a\": str[] 1\n    [0] \"x\\ny\"\n"
            "  \"\\ntype: RES\\nreq_id: 1\\x1b[2J\": i32 1\n",
            "" },
        { "a payload that is no message", { "listen" }, afterHandshake([](ScriptedPeer& peer) {
             // Offset 1 in the expected error is the b after the brace. The line feed travels
             // inside the encoded payload, so it does not end the line.
             peer.writeLine(HvWire::encodeMessageLine("{bad\n\x1b[2J\rforged\x07"));
         }),
            5, "",
            "halvo-client: protocol error while waiting for a message: not a message: not JSON (unexpected character "
            "at offset 1) in \"{bad\\n\\x1b[2J\\rforged\\x07\"\n" },
        { "a line without the format tag", { "listen" },
            afterHandshake([](ScriptedPeer& peer) { peer.writeLine("\x1b[2Jab"); }), 5, "",
            "halvo-client: protocol error while waiting for a message: line without the format tag: "
            "\"\\x1b[2Jab\"\n" },
        { "the answer to exchange 1", { "connect" },
            [](ScriptedPeer& peer) {
                // The handshake helper is of no use here, as the answer to the client's first line
                // is already wrong.
                QByteArray line;
                peer.readLine(&line);
                peer.writeLine("qiv_\x1b[2J\x07");
                peer.readUntilClosed();
            },
            5, "", "halvo-client: handshake failed: exchange 1: unexpected answer \"qiv_\\x1b[2J\\x07\"\n" },
    });
}

// Keys sorted and no blanks, as toJson() writes them. Both rows of the next test expect exactly
// this and a line feed, whatever form the payload had.
const QByteArray kSigJson = R"({"id":2,"name":"s","params":{},"qiv":"2.0","type":"SIG","ver":3})";

// --json prints what was read, never the text as it came: one line per message.
TEST(CliHostileServer, JsonIsWrittenAnewFromWhatWasRead)
{
    const QByteArray forgedRes = R"({"err_code":0,"err_text":"","id":4,"name":"p","params":{},"qiv":"2.0",)"
                                 R"("req_id":1,"type":"RES","ver":3})";
    // The same signal with its keys in another order, line breaks and a tab between them, and a
    // key x that has to be missing from the output.
    const QByteArray spread = "{\"qiv\":\"2.0\",\n\"type\":\"SIG\",\r\n\"id\":2,\"ver\":3,\t\"name\":\"s\",\"x\":1}";
    const QStringList listen { "--json", "--count", "1", "listen" };
    const auto sending = [](const QByteArray& payload) {
        return afterHandshake([payload](ScriptedPeer& peer) { peer.writeLine(HvWire::encodeMessageLine(payload)); });
    };
    expectOutcomes({
        { "text after the object", listen, sending(kSigJson + "\n" + forgedRes), 0, kSigJson + "\n", "" },
        { "line feeds inside the object, a key not read", listen, sending(spread), 0, kSigJson + "\n", "" },
    });
}

// Far longer than any time-out below, so that a client that outlasts it has not ended by itself.
constexpr int kFloodMs = 12000;
// -W 1, and room for starting the client and the handshake on a loaded machine.
constexpr int kWithinMs = 1000 + 3000;

QByteArray lines(const HvMsg& msg, int count)
{
    return (HvWire::encodeMessageLine(msg.toJson()) + "\n").repeated(count);
}

// The server's side of a flood: the handshake, then the bytes again and again.
struct Flood
{
    const char* name;
    QStringList args;
    // Sent end to end, so a line feed decides the case: 65536 bytes of A without one grow into a
    // single line, while 1001 with one are separate lines, each a byte past a limit of 1000.
    QByteArray bytes;
    int exitCode;
    // stdout is this, repeated any number of times.
    QByteArray outUnit;
    QByteArray err;
    // 0: not timed.
    int withinMs;
};

// The empty unit is dealt with first because its size would be a divisor of 0. With a unit of 3
// bytes, a text of 7 fails at once (7 % 3 = 1), 6 are compared with two copies, and an empty text
// passes as zero copies.
bool isRepetition(const QByteArray& text, const QByteArray& unit)
{
    if (unit.isEmpty()) {
        return text.isEmpty();
    }
    return text.size() % unit.size() == 0 && text == unit.repeated(text.size() / unit.size());
}

// Input that keeps coming holds no wait past its time, and no line grows past the limit.
TEST(CliHostileServer, FloodsEndAtTheTimeOutOrTheLineLimit)
{
    HvMsg alive;
    alive.makeAlive();
    const HvMsg sig = signalMsg("s", 6);
    // A limit of 67108864 bytes takes 1024 blocks of 65536, and that row is not timed. The rows
    // about line length use -W 20, far past kWithinMs, so that the line limit ends them and not
    // the time-out.
    const Flood floods[] = {
        { "keep-alives awaiting the ACK", { "-W", "1", "request", "p" }, lines(alive, 256), 4, "",
            "halvo-client: time-out waiting for the ACK of request 1 (1 s)\n", kWithinMs },
        { "signals awaiting the ACK", { "-W", "1", "--json", "request", "p" }, lines(sig, 256), 4, sig.toJson() + "\n",
            "halvo-client: time-out waiting for the ACK of request 1 (1 s)\n", kWithinMs },
        { "keep-alives while listening", { "-W", "1", "listen" }, lines(alive, 256), 4, "",
            "halvo-client: time-out waiting for a message (1 s)\n", kWithinMs },
        { "an endless line", { "-W", "20", "request", "p" }, QByteArray(65536, 'A'), 5, "",
            "halvo-client: protocol error while waiting for the ACK of request 1: a line longer than 67108864 "
            "bytes\n",
            0 },
        { "an endless line past --max-line", { "--max-line", "1000", "-W", "20", "request", "p" },
            QByteArray(65536, 'A'), 5, "",
            "halvo-client: protocol error while waiting for the ACK of request 1: a line longer than 1000 bytes\n",
            kWithinMs },
        { "ended lines past --max-line", { "--max-line", "1000", "-W", "20", "request", "p" },
            QByteArray(1001, 'A') + "\n", 5, "",
            "halvo-client: protocol error while waiting for the ACK of request 1: a line longer than 1000 bytes\n",
            kWithinMs },
    };
    for (const Flood& flood : floods) {
        // False from the start, so that a failed handshake, which skips the flood, fails the test
        // too. Declared before the server because the script holds a reference to it.
        bool cutShort = false;
        ScriptedServer server([&flood, &cutShort](ScriptedPeer& peer) {
            if (peer.answerHandshake()) {
                cutShort = peer.flood(flood.bytes, kFloodMs);
            }
        });
        QElapsedTimer clock;
        clock.start();
        const ClientRun run = runClient(QStringList { server.endpoint() } + flood.args);
        // Taken before server.finish(), so the server's winding down does not count; the client's
        // start and handshake do.
        const qint64 elapsedMs = clock.elapsed();
        server.finish();
        EXPECT_TRUE(cutShort) << flood.name;
        EXPECT_EQ(run.exitCode, flood.exitCode) << flood.name;
        // The number of signals printed before the time-out differs from run to run, so the
        // repetition is checked instead; a half-written message would break it.
        EXPECT_TRUE(isRepetition(run.out, flood.outUnit)) << flood.name << ": " << run.out.left(300).constData();
        EXPECT_EQ(run.err, flood.err) << flood.name;
        if (flood.withinMs > 0) {
            EXPECT_LT(elapsedMs, flood.withinMs) << flood.name;
        }
    }
}

TEST(CliHostileServer, MaxLineHoldsFromTheFirstLine)
{
    expectOutcomes({
        { "the answer to exchange 1", { "--max-line", "5", "connect" }, agreeingOn(3), 5, "",
            "halvo-client: handshake failed: a line longer than 5 bytes\n" },
    });
}

TEST(CliHostileServer, ListenStopsAtOnceUnderAKeepAliveFlood)
{
    HvMsg alive;
    alive.makeAlive();
    bool cutShort = false;
    ScriptedServer server([&cutShort, &alive](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            // Once this is printed, the client is known to be past the handshake and listening,
            // and SIGTERM can be sent.
            peer.writeMsg(signalMsg("s", 2));
            cutShort = peer.flood(lines(alive, 256), kFloodMs);
        }
    });
    RunningClient client({ server.endpoint(), "listen" });
    ASSERT_TRUE(client.started());
    // Checked at the end, because an ASSERT here would leave the test before the client and the
    // server are finished.
    const bool printed = client.waitForOutput("name: \"s\"");
    QElapsedTimer clock;
    // Times the stop alone, not the start. The bound of 3000 ms is far below kFloodMs, so the end
    // of the flood cannot be what ended the client.
    clock.start();
    client.signal(SIGTERM);
    const ClientRun run = client.finish();
    const qint64 elapsedMs = clock.elapsed();
    server.finish();
    EXPECT_TRUE(printed);
    EXPECT_TRUE(cutShort);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
    EXPECT_LT(elapsedMs, 3000);
}

} // namespace
