// The handshake fed with arbitrary lines. The input's lines (at most kMaxLines) go to the server
// one at a time: the first as it stands, the later ones as they stand (first byte odd) or
// Base64url-encoded by the fuzzer (first byte even), so that mutations reach the JSON of the
// version request. After every line the server must answer, stay silent or drop the connection
// exactly as the protocol says; once the handshake is complete the lines are messages. A failed
// handshake must stay invisible to the host, and a well-behaved client must get through afterwards.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "fuzzhost.h"
#include "fuzzjudge.h"
#include "fuzzpeer.h"
#include "halvo_server.h"
#include "hvwire.h"
#include "msgcheck.h"
#include "wirereference.h"

namespace {

constexpr int kMaxLines = 6;
constexpr int kConnectTimeoutMs = 7000;
constexpr int kAnswerTimeoutMs = 2000;
constexpr int kSilenceMs = 20;
constexpr int kLinksDownTimeoutMs = 3000;

enum Stage { FirstExchange = 1, SecondExchange, ThirdExchange, Connected };

QList<QByteArray> wireLines(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    QByteArray tail;
    QList<QByteArray> lines = completeLines(input, &tail);
    lines.append(tail);
    lines = lines.mid(0, kMaxLines);
    if (!(data[0] & 1)) {
        for (int i = 1; i < lines.size(); ++i)
            lines[i] = HvWire::toBase64Url(lines[i]);
    }
    return lines;
}

HvMsg decodedAnswer(const QByteArray& answer)
{
    QByteArray payload;
    QByteArray json;
    FUZZ_REQUIRE(
        HvWire::decodeMessageLine(answer, &payload, &json) == HvWire::Payload::Tagged, "answer " + printable(answer));
    HvMsg msg;
    msg.fromJson(json);
    FUZZ_REQUIRE(!msg.isEmpty(), "answer " + printable(payload));
    return msg;
}

// One connection that goes through the lines, holding each reaction of the server to the judgement.
class Session
{
public:
    explicit Session(HvClient* connection)
        : client(connection)
    {
    }

    // False when the connection has ended.
    bool feed(const QByteArray& line);
    bool reachedConnected() const { return stage == Connected; }
    int32_t agreedVersion() const { return agreed; }
    const QList<HvMsg>& acknowledged() const { return acknowledgedMsgs; }
    // Whether the server dropped the connection itself (it was told to, by a line).
    bool droppedByServer() const { return dropped; }

private:
    Reaction judge(const QByteArray& line, HvMsg* msg);
    QByteArray readAnswer(int timeoutMs, HvClientStatus* status);
    void checkAnswer(const QByteArray& answer, const HvMsg& msg);

    HvClient* client;
    Stage stage = FirstExchange;
    HvMsg request;
    int32_t agreed = 0;
    QList<HvMsg> acknowledgedMsgs;
    bool dropped = false;
};

bool Session::feed(const QByteArray& line)
{
    client->writeRaw(line + '\n');
    HvMsg msg;
    const Reaction reaction = judge(line, &msg);
    HvClientStatus status = HvClientStatus::Ok;
    const QByteArray answer = readAnswer(reaction == Reaction::Nothing ? kSilenceMs : kAnswerTimeoutMs, &status);
    const QByteArray context = "stage " + QByteArray::number(stage) + ", line " + printable(line) + ": ";
    switch (reaction) {
    case Reaction::Close:
        FUZZ_REQUIRE(status == HvClientStatus::Closed,
            context + "not dropped, " + hvClientStatusName(status) + " " + printable(answer));
        dropped = true;
        return false;
    case Reaction::Nothing:
        FUZZ_REQUIRE(status == HvClientStatus::Timeout,
            context + "expected silence, got " + hvClientStatusName(status) + " " + printable(answer));
        return true;
    case Reaction::Answer:
        FUZZ_REQUIRE(status == HvClientStatus::Ok, context + "no answer: " + hvClientStatusName(status));
        checkAnswer(answer, msg);
        return true;
    }
    return false;
}

Reaction Session::judge(const QByteArray& line, HvMsg* msg)
{
    switch (stage) {
    case FirstExchange:
        return judgeFirstLine(line);
    case SecondExchange:
        return judgeRevisionLine(line);
    case ThirdExchange:
        return judgeVersionLine(line, FuzzHost::versions(), &request, &agreed);
    case Connected:
        return judgeMessageLine(line, agreed, msg);
    }
    return Reaction::Close;
}

// The next line from the server; keep-alives are skipped once connected.
QByteArray Session::readAnswer(int timeoutMs, HvClientStatus* status)
{
    QByteArray answer;
    for (;;) {
        *status = client->readLine(&answer, timeoutMs);
        if (*status != HvClientStatus::Ok || stage != Connected || decodedAnswer(answer).type() != ALI)
            return answer;
    }
}

void Session::checkAnswer(const QByteArray& answer, const HvMsg& msg)
{
    HvMsg expected;
    switch (stage) {
    case FirstExchange:
        FUZZ_REQUIRE(answer == "qiv_YQ", printable(answer));
        stage = SecondExchange;
        return;
    case SecondExchange:
        FUZZ_REQUIRE(answer == HvWire::toBase64Url("aqiv_2.0"), printable(answer));
        stage = ThirdExchange;
        return;
    case ThirdExchange:
        expected.makeServiceResponse(request, 0, QByteArray());
        expected.setParamI32("version", agreed);
        stage = Connected;
        break;
    case Connected:
        expected.makeAck(msg, 0, QByteArray());
        acknowledgedMsgs.append(msg);
        break;
    }
    const HvMsg got = decodedAnswer(answer);
    FUZZ_REQUIRE(sameMsg(got, expected), printable(got.toJson()) + " instead of " + printable(expected.toJson()));
}

// A handshake that failed leaves no trace in the queue; one that succeeded leaves its link
// notices around the requests that were acknowledged.
void checkQueue(const Session& session, const std::vector<HostMsg>& fetched)
{
    if (!session.reachedConnected()) {
        FUZZ_REQUIRE(fetched.empty(), "the host was told of a failed handshake");
        return;
    }
    const QList<HvMsg>& acked = session.acknowledged();
    FUZZ_REQUIRE(
        fetched.size() == std::size_t(acked.size()) + 2, "queue of " + QByteArray::number(int(fetched.size())));
    FUZZ_REQUIRE(fetched.front().type == HVS_MSG_LNK && fetched.front().version == session.agreedVersion(), "LNK");
    FUZZ_REQUIRE(fetched.back().type == HVS_MSG_BRK, "BRK");
    const int32_t code = session.droppedByServer() ? HVS_BRK_RECEIVE_FAILED : HVS_BRK_DISCONNECTED;
    FUZZ_REQUIRE(fetched.back().errCode == code, "BRK code " + QByteArray::number(fetched.back().errCode));
    for (int i = 0; i < acked.size(); ++i) {
        const HostMsg& queued = fetched[std::size_t(i) + 1];
        FUZZ_REQUIRE(queued.type == HVS_MSG_REQ && queued.id == acked[i].id() && queued.name == acked[i].name(),
            "queued request " + QByteArray::number(i));
    }
}

void checkWellBehavedClient(FuzzHost& host)
{
    HvClient client;
    connectWellBehaved(&client, host.port(), kConnectTimeoutMs);
    client.abort();
    std::vector<HostMsg> fetched;
    FUZZ_REQUIRE(host.awaitLinksDown(&fetched, kLinksDownTimeoutMs, true), "no BRK after a well-behaved client left");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzHost& host = FuzzHost::instance();
    std::vector<HostMsg> fetched;
    HvClient client;
    FUZZ_REQUIRE(client.connectTo("127.0.0.1", host.port(), QByteArray(), kAnswerTimeoutMs) == HvClientStatus::Ok,
        client.errorText());
    Session session(&client);
    for (const QByteArray& line : wireLines(data, size)) {
        host.fetchAll(&fetched);
        if (!session.feed(line))
            break;
    }
    client.abort();
    FUZZ_REQUIRE(host.awaitLinksDown(&fetched, kLinksDownTimeoutMs, session.reachedConnected()),
        "no BRK notice after the connection ended");
    checkQueue(session, fetched);
    checkWellBehavedClient(host);
    return 0;
}
