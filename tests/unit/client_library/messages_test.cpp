/*
 * Checks how the client numbers, reads and acknowledges messages, and how its waits treat
 * keep-alives, time-outs and a stop request. The ClientMessages fixture holds the client and a
 * scripted server; a test hands its script to start and then makes its own calls in step with it,
 * as each side waits for the other's lines. The helpers response and signal build messages with
 * chosen ids, so a script can play a server whose numbering is already far along.
 */
#include <QList>

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "hvclient.h"
#include "hvdeadline.h"
#include "scriptedserver.h"
#include "statusprinter.h"

namespace {

constexpr int kTimeoutMs = 2000;
const QByteArray kAliveJson = R"({"qiv":"2.0","type":"ALI"})";

// A client connected to a scripted server; no handshake, which the client does not insist on.
class ClientMessages : public testing::Test
{
protected:
    // The script can run on until TearDown, after the test body has returned, so it must be
    // finished by then with any local it captured by reference.
    void start(ScriptedServer::Script script)
    {
        server = std::make_unique<ScriptedServer>(std::move(script));
        ASSERT_EQ(client.connectTo("127.0.0.1", server->port()), HvClientStatus::Ok);
    }

    void TearDown() override
    {
        // The client closes first, because scripts that end in waitForEnd go on until the
        // connection ends.
        client.close();
        server.reset();
    }

    HvClient client;

private:
    std::unique_ptr<ScriptedServer> server;
};

HvMsg response(int32_t id, int32_t reqId)
{
    // makeResponse takes the req_id from a request, so one is made up for it; it is never sent.
    HvMsg request = HvClientMsg::makeRequest(2, "ping");
    request.setId(reqId);
    HvMsg msg;
    msg.makeResponse(request, 0, QByteArray());
    msg.setId(id);
    return msg;
}

// With id 0 the JSON carries no "id" key at all, as the text expected in
// WaitSkipsAndSendsKeepAlives shows.
HvMsg signal(int32_t id = 0)
{
    HvMsg msg;
    msg.makeSignal(2, "status");
    msg.setId(id);
    return msg;
}

int32_t reqIdOf(const QByteArray& json)
{
    HvMsg msg;
    msg.fromJson(json);
    EXPECT_EQ(msg.type(), ACK) << json.data();
    return msg.reqId();
}

} // namespace

TEST_F(ClientMessages, RequestsGetOddIds)
{
    start([](ScriptedPeer& peer) {
        for (int id = 1; id <= 5; id += 2) {
            EXPECT_EQ(peer.readJson(),
                R"({"id":)" + QByteArray::number(id)
                    + R"(,"name":"ping","params":{},"qiv":"2.0","type":"REQ","ver":2})");
        }
    });
    for (int32_t expected = 1; expected <= 5; expected += 2) {
        int32_t id = 0;
        EXPECT_EQ(client.sendRequest(HvClientMsg::makeRequest(2, "ping"), &id), HvClientStatus::Ok);
        EXPECT_EQ(id, expected);
    }
}

// Each ACK names the id the message carried, whatever ids came before it: the server's ids run on
// across connections, and a SIG without an id stays at 0 rather than being guessed.
TEST_F(ClientMessages, AcksMirrorTheServersAndNameTheIdCarried)
{
    start([](ScriptedPeer& peer) {
        peer.writeMsg(response(4, 1));
        // The ACK's own id is 0 and its req_id is 4, the id of the message acknowledged, not the 1
        // which that response answered.
        EXPECT_EQ(peer.readJson(),
            R"({"err_code":0,"err_text":"","id":0,"name":"ping","params":{},"qiv":"2.0","req_id":4,"type":"ACK","ver":2})");
        // The ids jump ahead to 10, reach the largest even 32-bit value, start over at 2 and end
        // with a SIG that has none. The client's loop below must list the same ids after the 4.
        for (const int32_t id : { 10, 2147483646, 2, 0 }) {
            peer.writeMsg(signal(id));
            EXPECT_EQ(reqIdOf(peer.readJson()), id);
        }
    });
    for (const int32_t id : { 4, 10, 2147483646, 2, 0 }) {
        HvMsg msg;
        ASSERT_EQ(client.readMsg(&msg, kTimeoutMs), HvClientStatus::Ok);
        EXPECT_EQ(msg.id(), id);
        EXPECT_EQ(client.sendAck(msg), HvClientStatus::Ok);
    }
}

TEST_F(ClientMessages, WaitSkipsAndSendsKeepAlives)
{
    client.setKeepAliveIntervalMs(100);
    start([](ScriptedPeer& peer) {
        peer.writeMsg([] {
            HvMsg alive;
            alive.makeAlive();
            return alive;
        }());
        int keepAlives = 0;
        // One deadline covers all the reads, so each keep-alive shortens the wait for the next and
        // the loop ends after 550 ms in all.
        const HvDeadline collecting(550);
        QByteArray line;
        while (peer.readLine(&line, collecting.remainingMs())) {
            EXPECT_EQ(HvWire::fromBase64Url(line), "a" + kAliveJson);
            ++keepAlives;
        }
        // At one per 100 ms about five fit into 550 ms; 3 to 7 leaves room for scheduling delays.
        EXPECT_GE(keepAlives, 3);
        EXPECT_LE(keepAlives, 7);
        peer.writeMsg(signal());
        peer.waitForEnd();
    });
    HvMsg msg;
    QByteArray json;
    // The ALI sent first must not end this wait, which goes on until the SIG follows the
    // collecting time.
    ASSERT_EQ(client.waitMsg(&msg, 5000, &json), HvClientStatus::Ok);
    EXPECT_EQ(msg.type(), SIG);
    EXPECT_EQ(json, R"({"name":"status","params":{},"qiv":"2.0","type":"SIG","ver":2})");
    // The keep-alives the client sends meanwhile, every 100 ms, must not prolong the 250 ms.
    EXPECT_EQ(client.waitMsg(&msg, 250), HvClientStatus::Timeout);
}

TEST_F(ClientMessages, WaitEndsAtItsStopRequest)
{
    start([](ScriptedPeer& peer) { peer.waitForEnd(); });
    int pipeFds[2] = { -1, -1 };
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::thread stopper([writeEnd = pipeFds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(writeEnd, "x", 1), 1);
    });
    HvMsg msg;
    // The wait watches the pipe's read end beside the socket, so the byte written after 100 ms
    // ends it long before the 5 seconds.
    EXPECT_EQ(client.waitMsg(&msg, HvClientWait { HvDeadline(5000), pipeFds[0] }), HvClientStatus::Stopped);
    EXPECT_TRUE(msg.isEmpty());
    // Join before closing the pipe, or the thread could write to a closed descriptor.
    stopper.join();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(ClientMessages, ALineThatIsNoMessageIsAProtocolError)
{
    const QList<QByteArray> badLines = {
        "!!!!",
        "YQ",
        HvWire::toBase64Url("{}"),
        HvWire::toBase64Url("a{"),
        HvWire::toBase64Url(R"(a{"qiv":"2.0","type":"XYZ"})"),
    };
    start([&badLines](ScriptedPeer& peer) {
        for (const QByteArray& line : badLines) {
            peer.write(line + '\n');
        }
        // A good line after the bad ones shows that each error used up just its own line and left
        // the connection usable.
        peer.write(HvWire::toBase64Url("a" + kAliveJson) + "\r\n");
        peer.waitForEnd();
    });
    HvMsg msg;
    for (const QByteArray& line : badLines) {
        EXPECT_EQ(client.readMsg(&msg, kTimeoutMs), HvClientStatus::ProtocolError) << line.data();
        EXPECT_TRUE(msg.isEmpty());
    }
    ASSERT_EQ(client.readMsg(&msg, kTimeoutMs), HvClientStatus::Ok);
    EXPECT_EQ(msg.type(), ALI);
}
