// The id after the largest even id, on the wire: the engine's counter is set near the end, since
// reaching it would otherwise take a billion sends. The counter itself is unit.outgoing_ids.
#include <chrono>
#include <gtest/gtest.h>

#include "connectedengine.h"
#include "hvclientmsg.h"
#include "hvtestwait.h"

namespace {

class MsgIdWrapTest : public ConnectedEngineTest
{
protected:
    // The request the client sends, as the host fetches it.
    HvMsg receivedRequest()
    {
        HvMsg ack;
        // Reading the ACK here keeps it out of the test's later reads, which expect the signal
        // first.
        EXPECT_EQ(HvClientStatus::Ok, client.sendRequest(HvClientMsg::makeRequest(kVersion, "ping")));
        EXPECT_EQ(HvClientStatus::Ok, client.readMsg(&ack, kTimeoutMs));
        EXPECT_EQ(ACK, ack.type());
        HvMsg request;
        EXPECT_TRUE(waitForQueued(1));
        EXPECT_EQ(0, engine.call([&](HvServer& s) { return s.inMsgGetNext(&request); }));
        return request;
    }

    // Returns the id that the engine gave the message; a failed send is reported but does not stop
    // the test.
    int32_t send(const HvMsg& msg)
    {
        int32_t id = -1;
        EXPECT_EQ(0, engine.call([&](HvServer& s) { return s.outMsgSend(&msg, &id); }));
        return id;
    }

    static HvMsg signal()
    {
        HvMsg sig;
        sig.makeSignal(kVersion, "s");
        return sig;
    }
};

TEST_F(MsgIdWrapTest, IdAfterTheLargestEvenIdIsTwoOnTheWireToo)
{
    // Fetched before the counter is moved, because the response is built from it and carries its
    // id as req_id.
    const HvMsg request = receivedRequest();
    HvMsg response;
    response.makeResponse(request, 0, QByteArray());

    // Ids go up by two, so the next is 2147483646. Two more would be 2147483648, past the int32_t
    // maximum of 2147483647, so the count goes on at 2.
    engine.call([](HvServer& s) {
        s.setMsgIdCounter(2147483644);
        // call() stores the body's result in a variable, so the body has to return a value.
        return 0;
    });
    EXPECT_EQ(2147483646, send(signal()));
    EXPECT_EQ(2, send(response));
    EXPECT_EQ(4, send(signal()));

    HvMsg msg;
    QByteArray json;
    ASSERT_EQ(HvClientStatus::Ok, client.readMsg(&msg, kTimeoutMs, &json));
    EXPECT_EQ(QByteArray(R"({"id":2147483646,"name":"s","params":{},"qiv":"2.0","type":"SIG","ver":2})"), json);
    EXPECT_EQ(2147483646, msg.id());
    ASSERT_EQ(HvClientStatus::Ok, client.readMsg(&msg, kTimeoutMs, &json));
    // The response's own id has wrapped to 2, while req_id still names the client's request 1.
    EXPECT_EQ(QByteArray(R"({"err_code":0,"err_text":"","id":2,"name":"ping","params":{},"qiv":"2.0",)"
                         R"("req_id":1,"type":"RES","ver":2})"),
        json);
    ASSERT_EQ(HvClientStatus::Ok, client.readMsg(&msg, kTimeoutMs, &json));
    EXPECT_EQ(SIG, msg.type());
    EXPECT_EQ(4, msg.id());

    EXPECT_TRUE(engine.call([](HvServer& s) { return s.hasUndeliveredOutMsg(); }));
    // The test's one sendAck, for the last signal. Once the engine has read it, nothing may remain
    // undelivered, though 4 is smaller than the first signal's id.
    ASSERT_EQ(HvClientStatus::Ok, client.sendAck(msg));
    EXPECT_TRUE(hvtest::waitUntil([&] { return !engine.call([](HvServer& s) { return s.hasUndeliveredOutMsg(); }); },
        std::chrono::milliseconds(kTimeoutMs)));
}

} // namespace
