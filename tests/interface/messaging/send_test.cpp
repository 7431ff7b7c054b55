// Sending host messages: even ids that run on across connections, the version check that
// uses up an id, refusal while not connected, and delivery tracking through the client's ACKs.
#include <gtest/gtest.h>
#include <memory>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "msgwire.h"
#include "wirefixture.h"

namespace {

using msgwire::kQuietMs;
using msgwire::kTimeoutMs;

// A client that completes the handshake without the host fetching the connected notice, so
// that the host's current incoming message stays what it was.
std::unique_ptr<HvClient> handshakenClient(WireHost& host, int32_t version)
{
    // openClient only connects, so the handshake is made here. The client can finish before the
    // server reports the connection, and a send in between would be refused, hence the wait for
    // state 1. Null if any step fails or another version is agreed.
    std::unique_ptr<HvClient> client = host.openClient();
    int32_t agreed = 0;
    if (!client || client->handshake({ version }, &agreed, kTimeoutMs) != HvClientStatus::Ok || agreed != version
        || !msgwire::waitForConnectionState(1))
        return nullptr;
    return client;
}

// The client's request, fetched by the host and answered with an empty response.
int32_t answerNextRequest(HvClient& client, int32_t version, int32_t* id)
{
    // -2 marks a failed preparation and leaves *id alone; 0 and -1 come from the send itself.
    // nextOfType has to get past the connection notices that handshakenClient leaves in the queue.
    int32_t reqId = 0;
    if (client.sendRequest(HvClientMsg::makeRequest(version, "ping"), &reqId) != HvClientStatus::Ok
        || !msgwire::readAck(client, reqId) || !msgwire::nextOfType(HVS_MSG_REQ)
        || hvs_msgout_create_new_response(0, nullptr) != 0)
        return -2;
    return hvs_msgout_send(id);
}

// The whole text is compared, so the keys stand in alphabetical order without spaces. The name is
// fixed: it fits only answers to requests named "ping".
QByteArray responseJson(int32_t id, int32_t reqId, int32_t version)
{
    return R"({"err_code":0,"err_text":"","id":)" + QByteArray::number(id)
        + R"(,"name":"ping","params":{},"qiv":"2.0",)" + R"("req_id":)" + QByteArray::number(reqId)
        + R"(,"type":"RES","ver":)" + QByteArray::number(version) + "}";
}

TEST(SendTest, IdsRunOnAcrossAWrongVersionAndAcrossConnectionsAndAnEndedOnesAnswerIsRefused)
{
    WireHostOptions options;
    options.versions = { 2, 3 };
    WireHost host(options);
    ASSERT_TRUE(host.running());

    // A request of version 3, still current when a client of version 2 has taken over.
    std::unique_ptr<HvClient> first = host.connectClient({ 3 });
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(msgwire::roundTrip(*first, 3, "ping"));
    ASSERT_TRUE(msgwire::nextOfType(HVS_MSG_REQ));
    first->close();
    ASSERT_TRUE(msgwire::waitForConnectionState(0));
    std::unique_ptr<HvClient> second = handshakenClient(host, 2);
    ASSERT_NE(nullptr, second);

    // The answer to the first client's request would pass for one to the second client's request
    // of the same id: it is refused, writes nothing and uses no id.
    int32_t id = -1;
    ASSERT_EQ(0, hvs_msgout_create_new_response(0, ""));
    EXPECT_EQ(-1, hvs_msgout_send(&id));
    EXPECT_EQ(HVS_ERR_CONNECTION_ENDED, hvs_get_last_error());
    EXPECT_EQ(0, id);
    EXPECT_TRUE(host.waitForLog(
        "ERROR Response to request 1 of a connection that has ended. Output message skipped", kTimeoutMs));

    ASSERT_EQ(0, msgwire::sendSignal(2, "status", &id));
    EXPECT_EQ(2, id);
    EXPECT_EQ(1, hvs_msgout_has_undelivered());
    const QByteArray sigJson = R"({"id":2,"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":2})";
    EXPECT_TRUE(host.waitForLog("INFO (o): " + sigJson, kTimeoutMs));
    HvMsg sig;
    QByteArray json;
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*second, &sig, &json));
    EXPECT_EQ(sigJson, json);
    ASSERT_EQ(HvClientStatus::Ok, second->sendAck(sig));
    EXPECT_TRUE(msgwire::waitForUndelivered(0));

    ASSERT_EQ(0, hvs_msgout_create_new_signal(3, "status"));
    EXPECT_EQ(-1, hvs_msgout_send(&id));
    EXPECT_EQ(4, id) << "the refused message uses up its id";
    EXPECT_TRUE(host.waitForLog("ERROR Outgoing message has incorrect command protocol version (3)", kTimeoutMs));
    EXPECT_TRUE(host.waitForLog(
        R"(ERROR (o): {"id":4,"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":3})", kTimeoutMs));
    EXPECT_EQ(0, hvs_msgout_has_undelivered()) << "the refused message is not the last one sent";

    EXPECT_EQ(0, answerNextRequest(*second, 2, &id));
    EXPECT_EQ(6, id);
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*second, &sig, &json));
    EXPECT_EQ(responseJson(6, 1, 2), json) << "nothing was written for id 4";

    second->close();
    ASSERT_TRUE(msgwire::waitForConnectionState(0));
    std::unique_ptr<HvClient> third = handshakenClient(host, 2);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(0, answerNextRequest(*third, 2, &id));
    EXPECT_EQ(8, id);
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*third, &sig, &json));
    EXPECT_EQ(responseJson(8, 1, 2), json);
}

// A SIG's line carries its stamped id, so the client's ACK names it even though the ids run on
// from the last connection.
TEST(SendTest, SignalsAreAcknowledgedByTheIdTheirLineCarriesAcrossAReconnect)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    // The host outlives the loop body and each pass has a new client, so the second pass gets 4
    // only if the count belongs to the server, not to the connection.
    for (const int32_t expectedId : { 2, 4 }) {
        SCOPED_TRACE(expectedId);
        std::unique_ptr<HvClient> client = handshakenClient(host, 1);
        ASSERT_NE(nullptr, client);
        int32_t id = 0;
        ASSERT_EQ(0, msgwire::sendSignal(1, "status", &id));
        EXPECT_EQ(expectedId, id);
        EXPECT_EQ(1, hvs_msgout_has_undelivered());
        HvMsg sig;
        QByteArray json;
        ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &sig, &json));
        EXPECT_EQ(R"({"id":)" + QByteArray::number(expectedId)
                + R"(,"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":1})",
            json);
        EXPECT_EQ(expectedId, sig.id());
        ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig));
        EXPECT_TRUE(msgwire::waitForUndelivered(0));
        client->close();
        // The server has to be rid of this client before the next pass connects.
        ASSERT_TRUE(msgwire::waitForConnectionState(0));
    }
}

TEST(SendTest, SendWhileNotConnectedIsRefusedAndWritesNothing)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    // 77 is odd, so it can be neither a host message's id nor the expected 0: a 0 proves that the
    // refused send wrote to it.
    int32_t id = 77;
    EXPECT_EQ(-1, msgwire::sendSignal(1, "s", &id));
    EXPECT_EQ(0, id);
    EXPECT_TRUE(host.waitForLog("ERROR Server NOT connected. Output message skipped", kTimeoutMs));

    // Connected at the TCP level, but still in the handshake.
    std::unique_ptr<HvClient> client = host.openClient();
    ASSERT_NE(nullptr, client);
    id = 77;
    EXPECT_EQ(-1, msgwire::sendSignal(1, "s", &id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(-1, msgwire::sendSignal(1, "s", nullptr));
    // Three refusals so far: one without a client and two during the handshake, the last with a
    // null id, which is allowed.
    EXPECT_TRUE(host.waitForLog("Server NOT connected. Output message skipped", kTimeoutMs, 3));
    EXPECT_TRUE(host.waitForLog("INFO - (out)msgout_id: -1", kTimeoutMs));
    QByteArray line;
    EXPECT_EQ(HvClientStatus::Timeout, client->readLine(&line, kQuietMs)) << line.constData();

    // The refused send emptied the outgoing message, and refused sends use up no id.
    int32_t agreed = 0;
    ASSERT_EQ(HvClientStatus::Ok, client->handshake({ 1 }, &agreed, kTimeoutMs));
    ASSERT_TRUE(msgwire::waitForConnectionState(1));
    id = 77;
    // Now the connection stands, so this send fails for want of a message. Four sends were refused
    // in all, and the next one still gets the first id, 2.
    EXPECT_EQ(-1, hvs_msgout_send(&id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(0, msgwire::sendSignal(1, "s", &id));
    EXPECT_EQ(2, id);
}

TEST(SendTest, UndeliveredQueryLeavesTheOutgoingMessageAsItIs)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient({ 1 });
    ASSERT_NE(nullptr, client);
    // ACKs the server writes take no id.
    ASSERT_TRUE(msgwire::roundTrip(*client, 1));

    ASSERT_EQ(0, hvs_msgout_create_new_signal(1, "s"));
    ASSERT_EQ(0, hvs_msgout_set_param_i32("n", 5));
    // The query falls between building and sending; the text read below shows that name and
    // parameter survived it, and the id 2 that it used up none.
    EXPECT_EQ(0, hvs_msgout_has_undelivered());
    int32_t id = 0;
    EXPECT_EQ(0, hvs_msgout_send(&id));
    EXPECT_EQ(2, id);
    HvMsg sig;
    QByteArray json;
    ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, &sig, &json));
    // The integer travels as a string with its type in front: 5 becomes "(I32)5".
    EXPECT_EQ(QByteArray(R"({"id":2,"name":"s","params":{"n":"(I32)5"},"qiv":"2.0","type":"SIG","ver":1})"), json);
}

// Delivery tracking compares the last id sent with the last ACK received, nothing more.
class DeliveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<WireHost>();
        ASSERT_TRUE(host->running());
        EXPECT_EQ(0, hvs_msgout_has_undelivered()) << "nothing sent, nothing acknowledged";
        client = host->connectClient({ 1 });
        ASSERT_NE(nullptr, client);
    }

    // Sends two signals (ids 2 and 4) and reads them on the client.
    void sendTwoSignals()
    {
        // Both are sent before either is read or acknowledged, so the last id sent is 4 in the
        // tests that call this.
        for (int32_t expected : { 2, 4 }) {
            int32_t id = 0;
            ASSERT_EQ(0, msgwire::sendSignal(1, "s", &id));
            ASSERT_EQ(expected, id);
        }
        for (HvMsg* sig : { &sig2, &sig4 })
            ASSERT_EQ(HvClientStatus::Ok, msgwire::readSkippingAlive(*client, sig));
        ASSERT_EQ(2, sig2.id());
        ASSERT_EQ(4, sig4.id());
        EXPECT_EQ(1, hvs_msgout_has_undelivered());
    }

    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
    HvMsg sig2;
    HvMsg sig4;
};

TEST_F(DeliveryTest, AcksInOrderClearIt)
{
    sendTwoSignals();
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig2));
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig4));
    // The last ACK names 4, which is also the last id sent, so nothing counts as undelivered.
    EXPECT_TRUE(msgwire::waitForUndelivered(0));
}

TEST_F(DeliveryTest, OnlyTheLastAckReceivedCounts)
{
    sendTwoSignals();
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig4));
    EXPECT_TRUE(msgwire::waitForUndelivered(0));
    // The late ACK of 2 replaces 4 as the last one received; 2 differs from the 4 last sent, and
    // the state goes back to undelivered.
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig2));
    EXPECT_TRUE(msgwire::waitForUndelivered(1));
}

TEST_F(DeliveryTest, AckOfAnEarlierMessageLeavesTheLastOneUndelivered)
{
    sendTwoSignals();
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig2));
    // Lines are handled in order, so once this round trip is complete the ACK of 2 has been
    // handled. Without it the check could pass merely because that ACK was still on its way.
    ASSERT_TRUE(msgwire::roundTrip(*client, 1));
    EXPECT_EQ(1, hvs_msgout_has_undelivered());
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(sig4));
    EXPECT_TRUE(msgwire::waitForUndelivered(0));
}

TEST_F(DeliveryTest, AckMatchingNothingSentIsStillRecorded)
{
    // sendAck takes the id from the message given, so a made-up request serves. Nothing has been
    // sent, which counts as 0: an ACK of 99 differs and reads as undelivered, an ACK of 0 matches
    // again.
    HvMsg stray = msgwire::request(99, 1, "never sent");
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(stray));
    EXPECT_TRUE(msgwire::waitForUndelivered(1));
    stray.setId(0);
    ASSERT_EQ(HvClientStatus::Ok, client->sendAck(stray));
    EXPECT_TRUE(msgwire::waitForUndelivered(0));
}

} // namespace
