// Runs of e2e_fast_client against the scripted server: a well-behaved server is measured, and
// every way of not answering a request as the protocol asks ends the run with the client's code.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "scriptedserver.h"

namespace {

// Ways for the scripted server to depart from the protocol. None is the well-behaved run, and each
// of the others has a row in the second test.
enum class Fault {
    None,
    ResBeforeAck,
    AckTwice,
    ChangedEcho,
    UnknownRequestId,
    Signal,
    ClosedAtFirstRequest,
    VersionNotOffered,
};

constexpr int kRequests = 3;

HvMsg echoOf(const HvMsg& req, int32_t id, bool changed)
{
    HvMsg res;
    res.makeResponse(req, 0, QByteArray());
    int32_t err = 0;
    res.setParamStr("s", req.getParamStr("s", &err));
    // One changed parameter is enough: "s" and "l" still match, so the client has to notice "i"
    // alone.
    res.setParamI32("i", req.getParamI32("i", &err) + (changed ? 1 : 0));
    res.setParamI64("l", req.getParamI64("l", &err));
    res.setId(id);
    return res;
}

QByteArray lineOf(const HvMsg& msg)
{
    return HvWire::encodeMessageLine(msg.toJson()) + '\n';
}

// One write, so that a client that stops at the first wrong line finds the rest already sent.
void answer(ScriptedPeer& peer, const HvMsg& req, int32_t id, Fault fault)
{
    HvMsg ack;
    ack.makeAck(req, 0, QByteArray());
    // An echo with the id req.id() + 2 stands in for a request the client has not sent. For
    // request 1 the ACK then names 3, while only 1 is outstanding.
    if (fault == Fault::UnknownRequestId)
        ack.makeAck(echoOf(req, req.id() + 2, false), 0, QByteArray());
    // The signal takes the place of the ACK, so it is the first message the client reads after its
    // request.
    if (fault == Fault::Signal)
        ack.makeSignal(req.version(), "status");
    QByteArray lines;
    // For ResBeforeAck the ACK is left out altogether, so the RES meets a request that is still
    // unacknowledged.
    if (fault != Fault::ResBeforeAck)
        lines += lineOf(ack);
    if (fault == Fault::AckTwice)
        lines += lineOf(ack);
    HvMsg alive;
    alive.makeAlive();
    lines += lineOf(alive) + lineOf(echoOf(req, id, fault == Fault::ChangedEcho));
    peer.write(lines);
}

// The server side: each request's ACK, a keep-alive, then its RES, unless `fault` says otherwise.
// The reqIds of the client's ACKs go to `acked`.
void serve(ScriptedPeer& peer, Fault fault, std::vector<int32_t>* acked)
{
    // The client offers versions 1 to 3, so an answer of 5 has to be refused.
    if (!peer.answerHandshake(fault == Fault::VersionNotOffered ? 5 : 3))
        return;
    int32_t lastId = 0;
    // Ends on the client's ACKs, not on its requests, so that the last RES must be acknowledged
    // too. Anything other than an ACK or a request also ends it.
    while (acked->size() < std::size_t(kRequests)) {
        const HvMsg msg = peer.readMsg();
        if (fault == Fault::ClosedAtFirstRequest) {
            peer.close();
            return;
        }
        if (msg.type() == ACK)
            acked->push_back(msg.reqId());
        else if (msg.type() == REQ)
            answer(peer, msg, lastId += 2, fault);
        else
            return;
    }
    peer.waitForEnd();
}

// An exitCode of -1 means that the client could not be run or did not exit by itself; it matches
// none of the client's own codes, 0 to 4.
struct Outcome
{
    int exitCode = -1;
    std::string output;
};

Outcome runClient(uint16_t port, const char* mode)
{
    // stderr is merged into the output because the failure texts are printed there. With a window
    // of 2 and three requests, pipe mode has to wait for a response before its last request; rtt
    // mode ignores the window.
    const std::string command = std::string(E2E_FAST_CLIENT) + " --port " + std::to_string(port) + " --mode " + mode
        + " -n " + std::to_string(kRequests) + " --window 2 --payload 5 --timeout 10 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    char chunk[512];
    // Reads to the end of the output before pclose, so that the client is never left writing to a
    // closed pipe.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        outcome.output.append(chunk, got);
    const int status = pclose(pipe);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(FastClientRuns, EveryRequestAnsweredAndEveryResponseAcknowledged)
{
    for (const char* mode : { "rtt", "pipe" }) {
        std::vector<int32_t> acked;
        ScriptedServer server([&](ScriptedPeer& peer) { serve(peer, Fault::None, &acked); });
        const Outcome outcome = runClient(server.port(), mode);
        // `acked` is filled by serve() on the server's side, so it is looked at only after
        // finish().
        server.finish();
        EXPECT_EQ(outcome.exitCode, 0) << mode << ": " << outcome.output;
        // The space after the 3 keeps a count such as 30 from matching.
        EXPECT_NE(outcome.output.find("n=3 "), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("rate_per_s="), std::string::npos) << outcome.output;
        EXPECT_EQ(acked, (std::vector<int32_t> { 2, 4, 6 })) << mode;
    }
}

// Each row pairs a fault with the exit code and a part of the message. A changed echo is only
// counted by the client and reported after the last response; the other faults stop it at once.
TEST(FastClientRuns, ServerThatDoesNotAnswerAsAskedEndsTheRun)
{
    struct Row
    {
        Fault fault;
        int exitCode;
        const char* says;
    };
    const Row rows[] = {
        { Fault::ResBeforeAck, 1, "RES of no acknowledged request" },
        { Fault::AckTwice, 1, "ACK of no request awaiting one" },
        { Fault::ChangedEcho, 1, "did not echo" },
        { Fault::UnknownRequestId, 1, "ACK of no request awaiting one" },
        { Fault::Signal, 1, "unexpected message" },
        { Fault::ClosedAtFirstRequest, 4, "closed the connection" },
        { Fault::VersionNotOffered, 1, "version exchange" },
    };
    for (const Row& row : rows) {
        std::vector<int32_t> acked;
        ScriptedServer server([&](ScriptedPeer& peer) { serve(peer, row.fault, &acked); });
        const Outcome outcome = runClient(server.port(), "rtt");
        // The exit code is 1 for a breach of the protocol and 4 for a lost connection.
        server.finish();
        EXPECT_EQ(outcome.exitCode, row.exitCode) << int(row.fault) << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(row.says), std::string::npos) << int(row.fault) << ": " << outcome.output;
    }
}

} // namespace
