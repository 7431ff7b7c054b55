/*
 * Runs halvo-client against small scripted servers and checks its exit code, its stdout and
 * stderr, and the messages it sends back. A test hands ScriptedServer a script for the server's
 * side, starts the client with runClient(), and calls finish() before it reads what the script
 * stored through a captured reference. Table tests pair one way for the server to misbehave with
 * the exit code and the stderr line it must produce. A script that returns closes the connection,
 * so one that wants the client to act first waits in readUntilClosed().
 */
#include <gtest/gtest.h>

#include "clitestsupport.h"

namespace {

// Keeps the order of arrival and any duplicates, so comparing the result with a list also catches
// an ACK sent twice or out of order.
QList<int32_t> ackedIds(const QList<HvMsg>& messages)
{
    QList<int32_t> ids;
    for (const HvMsg& msg : messages) {
        if (msg.type() == ACK) {
            ids.append(msg.reqId());
        }
    }
    return ids;
}

HvMsg signalWithCount(const QByteArray& name, int32_t id, int32_t count)
{
    HvMsg sig = signalMsg(name, id);
    sig.setParamI32("n", count);
    return sig;
}

// One message takes two lines in --raw output: first the base64url text with the format tag
// inside, then the plain JSON, both behind '>' for sent or '<' for received.
QByteArray wireLines(char direction, const HvMsg& msg)
{
    const QByteArray json = msg.toJson();
    const QByteArray prefix = QByteArray(1, direction) + " ";
    return prefix + HvWire::toBase64Url(HvWire::prependFormatTag(json)) + "\n" + prefix + json + "\n";
}

// The server's ids run on across connections, so the first SIG a client sees may have any id.
TEST(CliListen, PrintsAndAcknowledgesEverySignalByItsId)
{
    QList<HvMsg> fromClient;
    ScriptedServer server([&fromClient](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            // The ids neither start at 1 nor follow each other, so a client that counted signals
            // itself would acknowledge the wrong numbers.
            peer.writeMsg(signalWithCount("first", 6, 1));
            peer.writeMsg(signalWithCount("second", 10, 2));
            fromClient = peer.readUntilClosed();
        }
    });
    const ClientRun run = runClient({ "--count", "2", server.endpoint(), "listen" });
    server.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out,
        QByteArray("type: SIG\nid: 6\nver: 3\nname: \"first\"\nparams: 1\n  n: i32 1\n\n"
                   "type: SIG\nid: 10\nver: 3\nname: \"second\"\nparams: 1\n  n: i32 2\n"));
    EXPECT_EQ(ackedIds(fromClient), QList<int32_t>({ 6, 10 }));
}

TEST(CliListen, SignalWithoutAnIdIsPrintedButNotAcknowledged)
{
    QList<HvMsg> fromClient;
    ScriptedServer server([&fromClient](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            // Id 0 means no id: the printed text has no id line, and an ACK would have nothing to
            // refer to. The signal still counts towards --count 2, and the warning on stderr
            // leaves the exit code at 0.
            peer.writeMsg(signalMsg("old", 0));
            peer.writeMsg(signalMsg("new", 4));
            fromClient = peer.readUntilClosed();
        }
    });
    const ClientRun run = runClient({ "--count", "2", server.endpoint(), "listen" });
    server.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.err, QByteArray("halvo-client: SIG \"old\" carries no id: not acknowledged\n"));
    EXPECT_EQ(run.out,
        QByteArray("type: SIG\nver: 3\nname: \"old\"\nparams: 0\n\n"
                   "type: SIG\nid: 4\nver: 3\nname: \"new\"\nparams: 0\n"));
    EXPECT_EQ(ackedIds(fromClient), QList<int32_t>({ 4 }));
}

TEST(CliListen, NoAckWithholdsTheAcks)
{
    QList<HvMsg> fromClient;
    ScriptedServer server([&fromClient](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            peer.writeMsg(signalMsg("s", 2));
            // Reading up to the close shows that no ACK came at any point before the client left,
            // not merely that none came at once.
            fromClient = peer.readUntilClosed();
        }
    });
    const ClientRun run = runClient({ "--no-ack", "--count", "1", "--json", server.endpoint(), "listen" });
    server.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out,
        QByteArray(R"({"id":2,"name":"s","params":{},"qiv":"2.0","type":"SIG","ver":3})"
                   "\n"));
    EXPECT_TRUE(ackedIds(fromClient).isEmpty());
}

// The keep-alive is written before the RES, yet it is missing from the expected lines and does not
// use up --count 1. The ACK line stands before the printed JSON, so the client must acknowledge
// first and print second.
TEST(CliListen, RawShowsEveryLineButKeepAlivesHandshakeIncluded)
{
    HvMsg res;
    ScriptedServer server([&res](ScriptedPeer& peer) {
        if (peer.answerHandshake()) {
            HvMsg alive;
            alive.makeAlive();
            peer.writeMsg(alive);
            HvMsg req;
            req.fromJson(R"({"qiv":"2.0","type":"REQ","id":5,"ver":3,"name":"late"})");
            // This client never sent request 5. While listening, a RES is still printed and
            // acknowledged by its own id, here 8, as a signal is.
            res = responseTo(req, 8);
            peer.writeMsg(res);
            peer.readUntilClosed();
        }
    });
    const ClientRun run = runClient({ "--raw", "--json", "--count", "1", server.endpoint(), "listen" });
    server.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    HvMsg srq;
    srq.fromJson(R"({"qiv":"2.0","type":"SRQ","id":1,"ver":0,"name":"version","params":{"version":)"
                 R"(["(I32)1","(I32)2","(I32)3"]}})");
    HvMsg srs;
    srs.makeServiceResponse(srq, 0, QByteArray());
    srs.setParamI32("version", 3);
    HvMsg ack;
    ack.makeAck(res, 0, QByteArray());
    const QByteArray handshake = "> qiv_YQ\n< qiv_YQ\n> YXFpdl8yLjA\n> qiv_2.0\n< YXFpdl8yLjA\n< qiv_2.0\n";
    EXPECT_EQ(run.out,
        handshake + wireLines('>', srq) + wireLines('<', srs) + wireLines('<', res) + wireLines('>', ack) + res.toJson()
            + "\n");
}

// The line field holds the whole of stderr, program prefix and newline included.
struct ListenEnd
{
    const char* name;
    std::function<void(ScriptedPeer&)> afterHandshake;
    const char* line;
};

TEST(CliListen, EndsOnWhatIsNotASignalOrResponse)
{
    const ListenEnd ends[] = {
        { "an ACK",
            [](ScriptedPeer& peer) {
                HvMsg ack;
                ack.makeAck(signalMsg("s", 2), 0, QByteArray());
                peer.writeMsg(ack);
                peer.readUntilClosed();
            },
            "halvo-client: unexpected ACK while listening\n" },
        { "a close", [](ScriptedPeer&) {},
            "halvo-client: the server closed the connection while waiting for a message\n" },
        { "a line that is no message",
            [](ScriptedPeer& peer) {
                // Valid base64url, but without the tag in front, so it is rejected for that and
                // not for its JSON. The error quotes the encoded line, e30, not the decoded text.
                peer.writeLine(HvWire::toBase64Url("{}"));
                peer.readUntilClosed();
            },
            "halvo-client: protocol error while waiting for a message: line without the format tag: \"e30\"\n" },
    };
    for (const ListenEnd& end : ends) {
        ScriptedServer server([&end](ScriptedPeer& peer) {
            if (peer.answerHandshake()) {
                end.afterHandshake(peer);
            }
        });
        const ClientRun run = runClient({ server.endpoint(), "listen" });
        server.finish();
        EXPECT_EQ(run.exitCode, 5) << end.name;
        EXPECT_EQ(run.err, QByteArray(end.line)) << end.name;
    }
}

// The line field leaves out the program prefix and the newline, which the test adds. A null answer
// stands for a server that closes once it has read the request.
struct RequestEnd
{
    const char* name;
    std::function<void(ScriptedPeer&, const HvMsg&)> answer;
    int exitCode;
    const char* line;
};

void acknowledge(ScriptedPeer& peer, const HvMsg& req)
{
    HvMsg ack;
    ack.makeAck(req, 0, QByteArray());
    peer.writeMsg(ack);
}

TEST(CliRequest, WhatTheServerAnswersInsteadOfAckAndRes)
{
    // Exit code 4 stands for a time-out, 5 for an unexpected answer or a closed connection. In the
    // bad JSON row the leading a is the format tag; it is removed before parsing, so offset 1
    // counts within {bad and points at the b.
    const RequestEnd ends[] = {
        { "nothing", [](ScriptedPeer&, const HvMsg&) {}, 4, "time-out waiting for the ACK of request 1 (0.5 s)" },
        { "only the ACK", acknowledge, 4, "time-out waiting for the RES to request 1 (0.5 s)" },
        { "the RES first", [](ScriptedPeer& peer, const HvMsg& req) { peer.writeMsg(responseTo(req, 2)); }, 5,
            "unexpected RES with req_id 1 while waiting for the ACK of request 1" },
        { "an ACK of another request",
            [](ScriptedPeer& peer, const HvMsg&) {
                HvMsg other;
                other.fromJson(R"({"qiv":"2.0","type":"REQ","id":9,"ver":3,"name":"x"})");
                acknowledge(peer, other);
            },
            5, "unexpected ACK with req_id 9 while waiting for the ACK of request 1" },
        { "the RES to another request",
            [](ScriptedPeer& peer, const HvMsg& req) {
                // The right ACK moves the client on to waiting for the RES, and the error must
                // name that stage.
                acknowledge(peer, req);
                HvMsg other;
                other.fromJson(R"({"qiv":"2.0","type":"REQ","id":7,"ver":3,"name":"x"})");
                peer.writeMsg(responseTo(other, 2));
            },
            5, "unexpected RES with req_id 7 while waiting for the RES to request 1" },
        { "bad JSON", [](ScriptedPeer& peer, const HvMsg&) { peer.writeLine(HvWire::toBase64Url("a{bad")); }, 5,
            "protocol error while waiting for the ACK of request 1: not a message: not JSON (unexpected character at "
            "offset 1) in \"{bad\"" },
        { "a close", nullptr, 5, "the server closed the connection while waiting for the ACK of request 1" },
    };
    for (const RequestEnd& end : ends) {
        ScriptedServer server([&end](ScriptedPeer& peer) {
            if (!peer.answerHandshake()) {
                return;
            }
            const HvMsg req = peer.readMsg();
            // A case with an answer, even an empty one, keeps the connection open until the client
            // leaves, which lets the time-out run down. With a null answer the script returns at
            // once and the client sees a close instead.
            if (end.answer) {
                end.answer(peer, req);
                peer.readUntilClosed();
            }
        });
        const ClientRun run = runClient({ "--timeout", "0.5", server.endpoint(), "request", "p" });
        server.finish();
        EXPECT_EQ(run.exitCode, end.exitCode) << end.name;
        EXPECT_EQ(run.err, "halvo-client: " + QByteArray(end.line) + "\n") << end.name;
        EXPECT_TRUE(run.out.isEmpty()) << end.name;
    }
}

// A signal that arrives between the ACK and the RES must not disturb the request: it is printed
// and acknowledged in its turn. A RES with an error code is also printed in full and acknowledged,
// but turns the exit code into 6.
TEST(CliRequest, SignalMeanwhileAndAnErrorAnswer)
{
    QList<HvMsg> fromClient;
    ScriptedServer server([&fromClient](ScriptedPeer& peer) {
        if (!peer.answerHandshake()) {
            return;
        }
        const HvMsg req = peer.readMsg();
        fromClient.append(req);
        acknowledge(peer, req);
        peer.writeMsg(signalMsg("note", 6));
        HvMsg res = responseTo(req, 8, 7, "no such thing");
        res.setParamStr("why", "unknown name");
        peer.writeMsg(res);
        fromClient += peer.readUntilClosed();
    });
    const ClientRun run = runClient({ "--versions", "3", server.endpoint(), "request", "lookup", "n=i64:1" });
    server.finish();
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(run.err, QByteArray("halvo-client: the server answered request 1 with error code 7 \"no such thing\"\n"));
    EXPECT_EQ(run.out,
        QByteArray("type: SIG\nid: 6\nver: 3\nname: \"note\"\nparams: 0\n\n"
                   "type: RES\nid: 8\nreq_id: 1\nver: 3\nname: \"lookup\"\nerr_code: 7\n"
                   "err_text: \"no such thing\"\nparams: 1\n  why: str \"unknown name\"\n"));
    // Ends the test here when the handshake failed and nothing was stored, since fromClient[0]
    // needs a non-empty list.
    ASSERT_FALSE(fromClient.isEmpty());
    EXPECT_EQ(fromClient[0].toJson(),
        QByteArray(R"({"id":1,"name":"lookup","params":{"n":"(I64)1"},"qiv":"2.0","type":"REQ","ver":3})"));
    EXPECT_EQ(ackedIds(fromClient), QList<int32_t>({ 6, 8 }));
}

TEST(CliRequest, StreamGoesOnAfterAnErrorAnswer)
{
    ScriptedServer server([](ScriptedPeer& peer) {
        if (!peer.answerHandshake()) {
            return;
        }
        // Two rounds, with RES ids 2 and 4: the first answers with error 5 and "busy", the second
        // with code 0 and no text. The one error still decides the exit code.
        for (int32_t id = 2; id <= 4; id += 2) {
            HvMsg req = peer.readMsg();
            // The client acknowledges the first RES, so that ACK can arrive ahead of the second
            // request and has to be skipped.
            while (req.type() == ACK) {
                req = peer.readMsg();
            }
            acknowledge(peer, req);
            peer.writeMsg(responseTo(req, id, id == 2 ? 5 : 0, id == 2 ? "busy" : ""));
        }
        peer.readUntilClosed();
    });
    const ClientRun run = runClient({ "--json", server.endpoint(), "requests" }, "first\nsecond\n");
    server.finish();
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(run.err,
        QByteArray("halvo-client: the server answered request 1 with error code 5 \"busy\"\n"
                   "halvo-client: 1 request(s) answered with an error code\n"));
    EXPECT_EQ(run.out.count('\n'), 2);
    EXPECT_TRUE(run.out.contains(R"("name":"second")")) << run.out.constData();
}

// Here the server field is the whole script: it plays as much of the handshake as the case wants,
// without answerHandshake().
struct HandshakeEnd
{
    const char* name;
    std::function<void(ScriptedPeer&)> server;
    int exitCode;
    const char* line;
};

// Sends the client's own line back, which is the right answer in exchange 2 as well, so calling it
// twice brings the client to exchange 3. If no line can be read, nothing is written.
void answerExchange1(ScriptedPeer& peer)
{
    QByteArray line;
    if (peer.readLine(&line)) {
        peer.writeLine(line);
    }
}

TEST(CliHandshake, FailuresByExchange)
{
    // The exit code tells how the handshake ended: 4 for no answer in time, 3 for a close, 5 for a
    // wrong answer. A close after the handshake gives 5 instead, as the listen and request tables
    // show.
    const HandshakeEnd ends[] = {
        { "silence", [](ScriptedPeer& peer) { peer.readUntilClosed(); }, 4,
            "no answer to handshake exchange 1 within 0.5 s" },
        { "silence in exchange 3",
            [](ScriptedPeer& peer) {
                answerExchange1(peer);
                answerExchange1(peer);
                peer.readUntilClosed();
            },
            4, "no answer to handshake exchange 3 within 0.5 s" },
        { "close in exchange 2",
            [](ScriptedPeer& peer) {
                QByteArray line;
                answerExchange1(peer);
                peer.readLine(&line);
            },
            3,
            "handshake refused: the server closed the connection in exchange 2 (likely the server speaks another "
            "protocol revision)" },
        { "another answer in exchange 1",
            [](ScriptedPeer& peer) {
                QByteArray line;
                peer.readLine(&line);
                peer.writeLine("qiv_Yg");
                peer.readUntilClosed();
            },
            5, "handshake failed: exchange 1: unexpected answer \"qiv_Yg\"" },
        { "no version in the answer",
            [](ScriptedPeer& peer) {
                answerExchange1(peer);
                answerExchange1(peer);
                // The answer reports success but lacks the version parameter, and without an
                // agreed version exchange 3 must fail.
                HvMsg srs;
                srs.makeServiceResponse(peer.readMsg(), 0, QByteArray());
                peer.writeMsg(srs);
                peer.readUntilClosed();
            },
            5,
            "handshake failed: exchange 3: unexpected answer "
            R"({"err_code":0,"err_text":"","id":0,"name":"version","params":{},"qiv":"2.0","req_id":1,)"
            R"("type":"SRS","ver":0})" },
    };
    for (const HandshakeEnd& end : ends) {
        ScriptedServer server(end.server);
        const ClientRun run = runClient({ "--timeout", "0.5", server.endpoint(), "connect" });
        server.finish();
        EXPECT_EQ(run.exitCode, end.exitCode) << end.name;
        EXPECT_EQ(run.err, "halvo-client: " + QByteArray(end.line) + "\n") << end.name;
    }
}

} // namespace
