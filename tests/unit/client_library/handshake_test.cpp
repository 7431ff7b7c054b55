/*
 * Checks the client's three-exchange handshake: what it writes, which answers it accepts and what
 * it reports. playServer checks each client line and answers it: the first two by sending the same
 * line back, the third, a JSON request, with a response that names the agreed version. The tests
 * vary where the server closes, the version it answers or the bytes of one answer. They compare
 * the status together with the number of the failed exchange, which is 0 after success and 1 to 3
 * otherwise.
 */
#include <gtest/gtest.h>

#include "hvclient.h"
#include "scriptedserver.h"
#include "statusprinter.h"

namespace {

constexpr int kTimeoutMs = 2000;
// The line of the second exchange, the same in both directions.
const QByteArray kRevisionLine = "YXFpdl8yLjA";

// playServer compares the JSON byte for byte, so the key order and the absence of spaces matter.
// `versions` is the inside of the array with its quotes, such as "(I32)1","(I32)2".
QByteArray srqJson(int32_t id, const QByteArray& versions)
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"name":"version","params":{"version":[)" + versions
        + R"(]},"qiv":"2.0","type":"SRQ","ver":0})";
}

// Checks the client's lines of the exchanges before closeAt and answers them as the server
// does; reads the line of exchange closeAt (0: none) and closes instead of answering it.
void playServer(ScriptedPeer& peer, int closeAt, const QByteArray& expectedSrq, int32_t agreed)
{
    QByteArray line;
    ASSERT_TRUE(peer.readLine(&line));
    EXPECT_EQ(line, QByteArray("qiv_YQ"));
    // The line is read before the close, because closing a TCP socket with unread bytes can send a
    // reset in place of an orderly end.
    if (closeAt == 1) {
        return peer.close();
    }
    peer.write("qiv_YQ\n");
    ASSERT_TRUE(peer.readLine(&line));
    EXPECT_EQ(line, kRevisionLine);
    if (closeAt == 2) {
        return peer.close();
    }
    peer.write(kRevisionLine + '\n');
    const QByteArray json = peer.readJson();
    EXPECT_EQ(json, expectedSrq);
    if (closeAt == 3) {
        return peer.close();
    }
    // Building the answer from the parsed request lets it name the request's own id, so the same
    // script serves id 1 and id 17.
    HvMsg request;
    request.fromJson(json);
    HvMsg answer;
    answer.makeServiceResponse(request, 0, QByteArray());
    answer.setParamI32("version", agreed);
    peer.writeMsg(answer);
    // An orderly end is expected, so tests that run the script to here close the client
    // themselves.
    EXPECT_EQ(peer.waitForEnd(), ScriptedPeer::End::Fin);
}

} // namespace

TEST(ClientHandshake, WritesTheExactLinesAndTakesTheAgreedVersion)
{
    ScriptedServer server([](ScriptedPeer& peer) { playServer(peer, 0, srqJson(1, R"("(I32)1","(I32)2")"), 2); });
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    int32_t agreed = 0;
    // Starts at -1 so that the 0 checked below must have been written by handshake.
    int failedExchange = -1;
    EXPECT_EQ(client.handshake({ 1, 2 }, &agreed, kTimeoutMs, &failedExchange), HvClientStatus::Ok);
    EXPECT_EQ(agreed, 2);
    EXPECT_EQ(client.agreedVersion(), 2);
    EXPECT_EQ(failedExchange, 0);
    client.close();
}

// The server's word is not taken for a version the client cannot speak.
TEST(ClientHandshake, RefusesAVersionThatWasNotOffered)
{
    // None of these is in the offered { 1, 2 }: 7 is a version unknown to the client, 0 and -3 are
    // not positive.
    for (const int32_t answered : { 7, 0, -3 }) {
        SCOPED_TRACE(answered);
        ScriptedServer server(
            [answered](ScriptedPeer& peer) { playServer(peer, 0, srqJson(1, R"("(I32)1","(I32)2")"), answered); });
        HvClient client;
        ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
        int32_t agreed = -1;
        int failedExchange = 0;
        EXPECT_EQ(client.handshake({ 1, 2 }, &agreed, kTimeoutMs, &failedExchange), HvClientStatus::ProtocolError);
        EXPECT_EQ(failedExchange, 3);
        // The out parameter keeps its -1: it is not written when the version is refused.
        EXPECT_EQ(agreed, -1);
        EXPECT_EQ(client.agreedVersion(), 0);
        client.close();
    }
}

TEST(ClientHandshake, StepsCanBeRunOneByOneWithAnyRequestId)
{
    ScriptedServer server([](ScriptedPeer& peer) { playServer(peer, 0, srqJson(17, R"("(I32)5")"), 5); });
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    ASSERT_EQ(client.exchange1(kTimeoutMs), HvClientStatus::Ok);
    ASSERT_EQ(client.exchange2(kTimeoutMs), HvClientStatus::Ok);
    int32_t agreed = 0;
    // The last argument is the request's id: 17 must appear in the SRQ, and the answer must refer
    // to it.
    EXPECT_EQ(client.exchange3({ 5 }, &agreed, kTimeoutMs, 17), HvClientStatus::Ok);
    EXPECT_EQ(agreed, 5);
    client.close();
}

// The parameter is the number of the exchange whose line the server reads but does not answer.
class ClientHandshakeRefused : public testing::TestWithParam<int>
{
};

TEST_P(ClientHandshakeRefused, WhenTheServerClosesInsteadOfAnswering)
{
    const int exchange = GetParam();
    // The agreed version 0 is never sent, since closeAt 1, 2 or 3 returns before the answer is
    // built.
    ScriptedServer server([exchange](ScriptedPeer& peer) { playServer(peer, exchange, srqJson(1, R"("(I32)3")"), 0); });
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    int failedExchange = 0;
    // The agreed version may be left out with nullptr. A close in place of an answer counts as
    // Refused here, whichever exchange it hits.
    EXPECT_EQ(client.handshake({ 3 }, nullptr, kTimeoutMs, &failedExchange), HvClientStatus::Refused);
    EXPECT_EQ(failedExchange, exchange);
    EXPECT_TRUE(client.errorText().endsWith("exchange " + QByteArray::number(exchange))) << client.errorText().data();
    EXPECT_EQ(client.agreedVersion(), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterEachExchange, ClientHandshakeRefused, testing::Values(1, 2, 3));

TEST(ClientHandshake, TimesOutWhenNoAnswerComes)
{
    // The server accepts the connection but stays silent, so the first exchange uses up its 100
    // ms. The Fin comes from the client's close at the end.
    ScriptedServer server([](ScriptedPeer& peer) { EXPECT_EQ(peer.waitForEnd(), ScriptedPeer::End::Fin); });
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    int failedExchange = 0;
    EXPECT_EQ(client.handshake({ 1 }, nullptr, 100, &failedExchange), HvClientStatus::Timeout);
    EXPECT_EQ(failedExchange, 1);
    client.close();
}

TEST(ClientHandshake, RejectsWrongAnswers)
{
    // Wrong answers in order: the first line with padding added, another revision, a response
    // without the version parameter, a response to request 2 when the client's request has id 1,
    // and a line that is no message.
    const struct
    {
        int exchange;
        QByteArray answer;
    } cases[] = {
        { 1, "qiv_YQ==\n" },
        { 2, HvWire::toBase64Url("aqiv_2.1") + '\n' },
        { 3,
            HvWire::toBase64Url(R"(a{"id":0,"name":"version","params":{},"qiv":"2.0","req_id":1,"type":"SRS","ver":0})")
                + '\n' },
        { 3,
            HvWire::toBase64Url(
                R"(a{"id":0,"name":"version","params":{"version":"(I32)1"},"qiv":"2.0","req_id":2,"type":"SRS","ver":0})")
                + '\n' },
        { 3, "YQ\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        ScriptedServer server([&c](ScriptedPeer& peer) {
            QByteArray line;
            // Sending the client's own line back is the right answer to exchanges 1 and 2. For
            // c.exchange 3 the loop runs twice, for 1 not at all, and the wrong answer then
            // follows.
            for (int exchange = 1; exchange < c.exchange; ++exchange) {
                ASSERT_TRUE(peer.readLine(&line));
                peer.write(line + '\n');
            }
            ASSERT_TRUE(peer.readLine(&line));
            peer.write(c.answer);
            peer.waitForEnd();
        });
        HvClient client;
        ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
        int failedExchange = 0;
        EXPECT_EQ(client.handshake({ 1 }, nullptr, kTimeoutMs, &failedExchange), HvClientStatus::ProtocolError);
        EXPECT_EQ(failedExchange, c.exchange);
        client.close();
    }
}
