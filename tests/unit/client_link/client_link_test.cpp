// One client's link over a loopback connection, without a server: lines read within the limit,
// held lines written together, the output bound, the close that writes what was accepted first,
// and the socket's retirement.
#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

#include "hvsclientlink.h"
#include "hvspeersocket.h"
#include "hvtestwait.h"

namespace {

// The same five seconds in two forms: waitUntil() gets a chrono duration, while Qt's blocking
// waitFor calls take an int of milliseconds. Change both together.
constexpr std::chrono::milliseconds kTimeout { 5000 };
constexpr int kTimeoutMs = 5000;

// Holds both ends of one TCP connection in a single thread: the client member plays the remote
// side with blocking calls, and peer is the accepted socket that makeLink() wraps. The link is not
// made in SetUp(), because each test needs its own line limit and output bound.
class ClientLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so serverPort() is of use only after listen()
        // has succeeded.
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        // This can succeed before the listener has accepted anything, since the system completes
        // the TCP handshake for a listening socket by itself.
        ASSERT_TRUE(client.waitForConnected(kTimeoutMs));
        ASSERT_TRUE(listener.waitForNewConnection(kTimeoutMs));
        peer = listener.nextPendingPeer();
        ASSERT_NE(nullptr, peer);
    }

    std::unique_ptr<HvClientLink> makeLink(qint64 maxLineSize, qint64 maxUnsentBytes)
    {
        return std::make_unique<HvClientLink>(peer, maxLineSize, maxUnsentBytes);
    }

    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    void send(const QByteArray& bytes)
    {
        client.write(bytes);
        ASSERT_TRUE(client.waitForBytesWritten(kTimeoutMs));
    }

    // Reads on new passes until a line is held.
    static bool awaitLine(HvClientLink& link)
    {
        return hvtest::waitUntil(
            [&] {
                // Each try opens a new pass, because once a read has emptied the socket, that pass
                // expects no further line, as the first test checks with lineMayBeBuffered().
                link.socket->beginPass();
                return link.fetchLine();
            },
            kTimeout);
    }

    // What the client has received until it holds `size` bytes.
    QByteArray receivedByClient(int size)
    {
        QByteArray bytes;
        // Gives up after 50 waits of 100 ms, about 5 s. A short result is returned rather than
        // failed here, so the caller's comparison shows which bytes did arrive.
        for (int wait = 0; wait < 50 && bytes.size() < size; ++wait) {
            client.waitForReadyRead(100);
            bytes += client.readAll();
        }
        return bytes;
    }

    HvTcpServer listener;
    QTcpSocket client;
    HvPeerSocket* peer = nullptr;
};

TEST_F(ClientLinkTest, LinesAreTakenOneByOneThenTheEndOfTheStreamIsSeen)
{
    auto link = makeLink(64, 1024);
    send("one\ntwo\npart");
    ASSERT_TRUE(awaitLine(*link));
    QByteArray line;
    ASSERT_TRUE(link->received.takeLine(&line));
    EXPECT_EQ(QByteArray("one"), line);
    ASSERT_TRUE(link->fetchLine()) << "the second line is held already";
    ASSERT_TRUE(link->received.takeLine(&line));
    EXPECT_EQ(QByteArray("two"), line);
    EXPECT_FALSE(link->fetchLine());
    EXPECT_FALSE(link->lineMayBeBuffered()) << "a read of this pass has emptied the socket";
    EXPECT_FALSE(link->clientEnded());

    client.disconnectFromHost();
    EXPECT_TRUE(hvtest::waitUntil(
        [&] {
            link->socket->beginPass();
            link->fetchLine();
            return link->clientEnded();
        },
        kTimeout));
    EXPECT_EQ(4, link->received.pending()) << "the unfinished line stays for the caller to report";
    EXPECT_FALSE(link->readFailed);
}

TEST_F(ClientLinkTest, NothingMoreIsReadOnceAnUnfinishedLinePassesTheLimit)
{
    // With a limit of 8, the 20 bytes without a line feed are already too long for a line, yet all
    // of them are held.
    auto link = makeLink(8, 1024);
    send(QByteArray(20, 'x'));
    ASSERT_TRUE(hvtest::waitUntil(
        [&] {
            link->socket->beginPass();
            link->fetchLine();
            return link->received.pending() == 20;
        },
        kTimeout));
    send("xxxx\n");
    link->socket->beginPass();
    EXPECT_FALSE(link->fetchLine());
    EXPECT_EQ(20, link->received.pending()) << "the line's end is left in the socket";
}

TEST_F(ClientLinkTest, HeldLinesCountAgainstTheBoundAndLeaveInOneWrite)
{
    // "hello" takes 6 bytes with its line feed and "YXt9" takes 5, so the second line brings the
    // total to 11, past the bound of 10. The flag true has the line encoded as Base64url on
    // writing.
    auto link = makeLink(64, 10);
    link->unsentLines.append("hello", false);
    EXPECT_FALSE(link->isOutputBacklogged()) << "6 bytes held";
    link->unsentLines.append(HvWire::prependFormatTag("{}"), true);
    EXPECT_EQ(11, link->unsentBytes());
    EXPECT_TRUE(link->isOutputBacklogged());

    ASSERT_TRUE(link->writeHeldLines());
    EXPECT_TRUE(link->unsentLines.isEmpty());
    EXPECT_EQ(QByteArray("hello\nYXt9\n"), receivedByClient(11));
    EXPECT_FALSE(link->isOutputBacklogged());
}

TEST_F(ClientLinkTest, AHandshakeLineIsWrittenAtOnce)
{
    auto link = makeLink(64, 1024);
    ASSERT_TRUE(link->writeNow("qiv_YQ"));
    EXPECT_EQ(QByteArray("qiv_YQ\n"), receivedByClient(7));
}

TEST_F(ClientLinkTest, CloseWritesWhatWasAcceptedFirstAndItsReportsAreOwnCalls)
{
    auto link = makeLink(64, 1024);
    bool reportedAsOwnCall = false;
    int reports = 0;
    // Connected before close(), which may emit the signal while it is still running; isOwnCall()
    // has to be sampled inside the handler, as it is false again once close() returns.
    QObject::connect(peer, &QAbstractSocket::disconnected, [&] {
        ++reports;
        reportedAsOwnCall = link->isOwnCall();
    });
    link->unsentLines.append("last", false);
    EXPECT_FALSE(link->isOwnCall());
    link->close();
    EXPECT_FALSE(link->isOwnCall());
    EXPECT_EQ(QByteArray("last\n"), receivedByClient(5));
    EXPECT_TRUE(client.waitForDisconnected(kTimeoutMs) || client.state() == QAbstractSocket::UnconnectedState);
    ASSERT_TRUE(hvtest::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return reports > 0;
        },
        kTimeout));
    EXPECT_EQ(1, reports);
    EXPECT_TRUE(reportedAsOwnCall) << "reported inside close(), with nothing left to write";
}

TEST_F(ClientLinkTest, ARetiredSocketThatHasClosedIsDeletedAtOnce)
{
    QObject receiver;
    auto link = makeLink(64, 1024);
    link->close();
    QPointer<HvPeerSocket> watched(peer);
    // No events are processed before the check, so a deletion left to the event loop would keep
    // the pointer set. From here on peer dangles and must not be used.
    link->retireSocket(&receiver, kTimeoutMs);
    EXPECT_TRUE(watched.isNull());
}

} // namespace

int main(int argc, char** argv)
{
    // Sockets need an application object, as in a host.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
