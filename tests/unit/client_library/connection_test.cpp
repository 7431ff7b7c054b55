/*
 * Checks the client's plain TCP side against a ScriptedServer on the loopback: connecting,
 * binding, line reading, the line limit, long writes and both ways of closing. The script plays
 * the peer while the test drives the client, so the two must agree on who writes first. Where a
 * script hands a result back through a captured variable, the test reads it after the block
 * holding the server has ended, which counts on the server's destructor waiting for the script.
 */
#include <chrono>
#include <future>
#include <gtest/gtest.h>

#include "hvclient.h"
#include "scriptedserver.h"
#include "statusprinter.h"

namespace {

constexpr int kTimeoutMs = 2000;

// Waits for the client's first line and answers with the bytes; then closes, or waits until the
// client does.
ScriptedServer::Script answeringFirstLine(const QByteArray& bytes, bool thenClose)
{
    // Both values are captured by copy, since the script runs after this function has returned.
    return [bytes, thenClose](ScriptedPeer& peer) {
        QByteArray line;
        // A failed ASSERT leaves only the lambda: it ends the script, not the test.
        ASSERT_TRUE(peer.readLine(&line));
        peer.write(bytes);
        if (thenClose) {
            peer.close();
        } else {
            peer.waitForEnd();
        }
    };
}

} // namespace

TEST(ClientConnection, NobodyListeningIsRefused)
{
    HvClient client;
    EXPECT_EQ(client.connectTo("127.0.0.1", unusedPort()), HvClientStatus::Refused);
    EXPECT_FALSE(client.isOpen());
    // A write without a connection reports Closed; the earlier Refused is not repeated.
    EXPECT_EQ(client.writeLine("x", false), HvClientStatus::Closed);
}

TEST(ClientConnection, BindsToTheSourceAddress)
{
    QByteArray peerAddress;
    {
        ScriptedServer server([&peerAddress](ScriptedPeer& peer) {
            peerAddress = peer.peerAddress();
            peer.waitForEnd();
        });
        HvClient client;
        ASSERT_EQ(client.connectTo("127.0.0.1", server.port(), "127.0.0.2"), HvClientStatus::Ok);
        client.close();
    }
    EXPECT_EQ(peerAddress, QByteArray("127.0.0.2"));
}

TEST(ClientConnection, SpeaksIpv6)
{
    QByteArray received;
    {
        ScriptedServer server([&received](ScriptedPeer& peer) { peer.readLine(&received); }, "::1");
        if (!server.listening()) {
            GTEST_SKIP() << "no IPv6 loopback";
        }
        HvClient client;
        ASSERT_EQ(client.connectTo("::1", server.port(), "::1"), HvClientStatus::Ok);
        EXPECT_EQ(client.writeLine("qiv_YQ", false), HvClientStatus::Ok);
        client.close();
    }
    EXPECT_EQ(received, QByteArray("qiv_YQ"));
}

TEST(ClientConnection, CloseSendsFinAndAbortSendsReset)
{
    for (const bool orderly : { true, false }) {
        // StillOpen is neither of the expected ends, so a script that never stored its result
        // fails the test.
        ScriptedPeer::End end = ScriptedPeer::End::StillOpen;
        {
            ScriptedServer server([&end](ScriptedPeer& peer) { end = peer.waitForEnd(); });
            HvClient client;
            ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
            orderly ? client.close() : client.abort();
            EXPECT_FALSE(client.isOpen());
        }
        EXPECT_EQ(end, orderly ? ScriptedPeer::End::Fin : ScriptedPeer::End::Reset);
    }
}

TEST(ClientConnection, ReadsTrimmedLinesUntilThePeerCloses)
{
    ScriptedServer server(answeringFirstLine(" one\r\ntwo\r\n", true));
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    QByteArray line;
    // The script sends nothing before the client's first line, so this read has to time out. The
    // reads that follow show that a time-out leaves the connection usable.
    EXPECT_EQ(client.readLine(&line, 100), HvClientStatus::Timeout);
    ASSERT_EQ(client.writeLine("go", false), HvClientStatus::Ok);
    ASSERT_EQ(client.readLine(&line, kTimeoutMs), HvClientStatus::Ok);
    EXPECT_EQ(line, QByteArray("one"));
    ASSERT_EQ(client.readLine(&line, kTimeoutMs), HvClientStatus::Ok);
    EXPECT_EQ(line, QByteArray("two"));
    EXPECT_EQ(client.readLine(&line, kTimeoutMs), HvClientStatus::Closed);
}

// The limit counts the bytes before the line feed, as the server's does; a line that passes it is
// refused whether it has ended or not, so that no waiting for its end can hold more.
TEST(ClientConnection, LinesAreHeldToTheLineLimit)
{
    // Against the limit of 10, "012345678" and its carriage return make exactly 10 bytes and pass;
    // the next line has 11 and is refused, as are the last 12 bytes, which no line feed ends. The
    // peer stays open, so the last refusal cannot come from a close.
    ScriptedServer server(answeringFirstLine("012345678\r\n0123456789A\n0123456789AB", false));
    HvClient client;
    client.setMaxLineSize(10);
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    ASSERT_EQ(client.writeLine("go", false), HvClientStatus::Ok);
    QByteArray line;
    ASSERT_EQ(client.readLine(&line, kTimeoutMs), HvClientStatus::Ok);
    EXPECT_EQ(line, QByteArray("012345678"));
    for (const char* what : { "ended", "unended" }) {
        EXPECT_EQ(client.readLine(&line, kTimeoutMs), HvClientStatus::ProtocolError) << what;
        EXPECT_EQ(client.errorText(), QByteArray("a line longer than 10 bytes")) << what;
    }
    client.close();
}

TEST(ClientConnection, WritesLinesLargerThanTheSocketBuffer)
{
    const QByteArray content(8 * 1024 * 1024, 'x');
    ScriptedServer server([&content](ScriptedPeer& peer) {
        QByteArray line;
        ASSERT_TRUE(peer.readLine(&line, 10000));
        EXPECT_EQ(line, HvWire::toBase64Url(content));
    });
    HvClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    // With true the content goes out as base64url, so 8388608 bytes become about 11.2 million
    // characters, written while the script reads.
    EXPECT_EQ(client.writeLine(content, true), HvClientStatus::Ok);
    client.close();
}

TEST(ClientConnection, WriteGivesUpWhenThePeerDoesNotRead)
{
    std::promise<void> clientDone;
    ScriptedServer server([done = clientDone.get_future().share()](ScriptedPeer& peer) {
        QByteArray line;
        ASSERT_TRUE(peer.readLine(&line));
        // Holds the connection open without reading until the client has given up. The promise is
        // declared before the server and outlives it, so after a failed ASSERT nothing sets it and
        // the 10 seconds end the script.
        done.wait_for(std::chrono::seconds(10));
    });
    HvClient client;
    client.setWriteTimeoutMs(200);
    ASSERT_EQ(client.connectTo("127.0.0.1", server.port()), HvClientStatus::Ok);
    ASSERT_EQ(client.writeLine("hold", false), HvClientStatus::Ok);
    // 64 MiB is meant to exceed what the socket buffers of both ends take in, so the write stalls
    // and the 200 ms run out.
    EXPECT_EQ(client.writeRaw(QByteArray(64 * 1024 * 1024, 'x')), HvClientStatus::Timeout);
    client.abort();
    clientDone.set_value();
}
