/*
 * Drives a server that runs in this process over loopback sockets, and checks whom it admits, how
 * it treats a second client and what the host is told about each link. A test starts a WireHost,
 * connects HvClient objects to it and compares the client's socket, the host's notice queue and
 * the log. The hvs_ calls take no handle, so they speak for the host the test has running. Notices
 * are taken in order, so a link's LNK has to be read before a request or a BRK can be expected.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "hvwire.h"
#include "wirefixture.h"

namespace {

// Upper limits in milliseconds: the first for an answer or a notice, the second for a log line. A
// wait ends as soon as its event comes, so they cost time only when something fails.
constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;

// The number is part of the text: a removal of two connections would log another line and fail the
// tests that wait for this one.
const QByteArray kRemovingWarning = "WARNING Unexpected incoming connections detected - start removing";
const QByteArray kRemovedWarning = "WARNING Removed 1 connections";

// The client's request reaches the host, and the client gets its ACK.
void expectServed(WireHost& host, HvClient& client, const QByteArray& name)
{
    // Filled in by sendRequest; the same id must come back twice, in the host's notice and as the
    // reqId of the ACK. A failed ASSERT leaves only this helper, and the calling test goes on.
    int32_t id = 0;
    ASSERT_EQ(client.sendRequest(HvClientMsg::makeRequest(client.agreedVersion(), name), &id), HvClientStatus::Ok);
    WireNotice request;
    // The next message must be the request itself, so the caller has to have taken the link's LNK
    // before.
    ASSERT_TRUE(host.nextMessage(&request, kAnswerMs));
    EXPECT_EQ(request.type, HVS_MSG_REQ);
    EXPECT_EQ(request.command, name);
    EXPECT_EQ(request.id, id);
    HvMsg ack;
    ASSERT_EQ(client.readMsg(&ack, kAnswerMs), HvClientStatus::Ok);
    EXPECT_EQ(ack.type(), ACK);
    EXPECT_EQ(ack.reqId(), id);
}

// Only the end of the connection passes. A line that arrives instead fails the check and is shown
// in the message.
void expectClosedByServer(HvClient& client)
{
    QByteArray line;
    EXPECT_EQ(client.readLine(&line, kAnswerMs), HvClientStatus::Closed) << line.constData();
}

// Ports are stored in network byte order and are converted here, so that they compare with the
// host's own number.
int portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // No port is negative, so an address of another family never equals a real port.
    return -1;
}

// Fails with -1 for a number that is not an open socket, which lets serverEndOf probe descriptors
// blindly. The storage type has room for both IPv4 and IPv6 addresses.
int localPortOf(int fd)
{
    sockaddr_storage address {};
    socklen_t size = sizeof(address);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? portOf(address) : -1;
}

// A listening socket has no peer, so getpeername fails on it and the result is -1.
int peerPortOf(int fd)
{
    sockaddr_storage address {};
    socklen_t size = sizeof(address);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? portOf(address) : -1;
}

// The server runs in this process: its end of the client's connection is one of our descriptors.
int serverEndOf(const HvClient& client, uint16_t serverPort)
{
    const int clientPort = localPortOf(client.descriptor());
    constexpr int kMaxDescriptor = 4096;
    for (int fd = 0; fd < kMaxDescriptor; ++fd) {
        // The two ends of one connection hold the same ports swapped. With the server on 5000 and
        // the client on 40000, the wanted descriptor has local port 5000 and peer port 40000; the
        // listener shares the 5000 but has no peer.
        if (fd != client.descriptor() && localPortOf(fd) == serverPort && peerPortOf(fd) == clientPort)
            return fd;
    }
    return -1;
}

int socketOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t size = sizeof(value);
    return getsockopt(fd, level, option, &value, &size) == 0 ? value : -1;
}

// One configured address with a client address that must be turned away and one that must get in.
struct PeerCase
{
    const char* name;
    QByteArray host; // "network/host"
    QByteArray hostText; // how the log names it
    QByteArray refused; // a client address that is not admitted
    QByteArray admitted;
};

// Has no set-up of its own; it only ties the parameter type to the tests below.
class WirePeerCheck : public testing::TestWithParam<PeerCase>
{
};

} // namespace

// The stranger comes first and the admitted client uses the same host afterwards, so the test also
// shows that a refusal leaves the server ready for the right client.
TEST_P(WirePeerCheck, AdmitsOnlyTheConfiguredAddress)
{
    const PeerCase& peer = GetParam();
    WireHostOptions options;
    options.host = peer.host;
    WireHost host(options);
    ASSERT_TRUE(host.running());

    std::unique_ptr<HvClient> stranger = host.openClient(peer.refused);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->exchange1(kAnswerMs), HvClientStatus::Refused);
    const QByteArray error = host.waitForLogLine("Socket peer address incorrect: ", kLogMs);
    EXPECT_TRUE(error.startsWith("ERROR Socket peer address incorrect: ")) << error.constData();
    EXPECT_TRUE(error.contains(peer.refused)) << error.constData();
    EXPECT_TRUE(error.endsWith(", valid address should be: " + peer.hostText)) << error.constData();
    // Has to be checked before the admitted client connects, as that client's own handshake would
    // be counted too.
    EXPECT_EQ(host.logCount("state: [listening]->[connecting(1)]"), 0);

    std::unique_ptr<HvClient> client = host.connectClient({ 1 }, peer.admitted);
    ASSERT_TRUE(client);
    EXPECT_EQ(hvs_get_connection_state(nullptr), 1);
    // The refused client must leave no notice. The admitted client's LNK is already off the queue
    // when connectClient returns.
    EXPECT_TRUE(host.queueStaysEmpty(300));
}

INSTANTIATE_TEST_SUITE_P(Addresses, WirePeerCheck,
    testing::Values(PeerCase { "Ipv4", "127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.2" },
        PeerCase { "Ipv6", "::1", "::1", "127.0.0.1", "::1" },
        PeerCase { "Ipv4Mapped", "::ffff:127.0.0.1", "::ffff:127.0.0.1", "127.0.0.2", "127.0.0.1" }),
    [](const testing::TestParamInfo<PeerCase>& testInfo) { return testInfo.param.name; });

TEST(WireAcceptance, AdmittedSocketHasKeepAliveAndNoDelay)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);
    // The options are set per socket, so they have to be read at the server's end; the client's
    // end would show only the client's own settings.
    const int serverEnd = serverEndOf(*client, host.port());
    ASSERT_GE(serverEnd, 0);
    // An option that is on may be reported as any nonzero value, hence the comparison with 0 and
    // not with 1.
    EXPECT_NE(socketOption(serverEnd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(socketOption(serverEnd, IPPROTO_TCP, TCP_NODELAY), 0);
}

// The first client stops after exchange 1, so the second arrives in the middle of a handshake. The
// first must then be able to finish exchanges 2 and 3 as if nothing had happened.
TEST(WireSingleClient, SecondClientWhileConnectingIsRemoved)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> first = host.openClient();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->exchange1(kAnswerMs), HvClientStatus::Ok);

    std::unique_ptr<HvClient> second = host.openClient();
    ASSERT_TRUE(second);
    expectClosedByServer(*second);
    EXPECT_TRUE(host.waitForLog(kRemovingWarning, kLogMs));
    EXPECT_TRUE(host.waitForLog(kRemovedWarning, kLogMs));

    ASSERT_EQ(first->exchange2(kAnswerMs), HvClientStatus::Ok);
    ASSERT_EQ(first->exchange3({ 1 }, nullptr, kAnswerMs), HvClientStatus::Ok);
    const WireNotice link = host.nextNotice(kAnswerMs);
    EXPECT_EQ(link.type, HVS_MSG_LNK) << link;
    // Counted after the first client has its link, so finishing the handshake must not have set
    // off another removal.
    EXPECT_EQ(host.logCount(kRemovingWarning), 1);
}

TEST(WireSingleClient, SecondClientWhileConnectedIsRemoved)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> first = host.connectClient();
    ASSERT_TRUE(first);

    std::unique_ptr<HvClient> second = host.openClient();
    ASSERT_TRUE(second);
    expectClosedByServer(*second);
    EXPECT_TRUE(host.waitForLog(kRemovingWarning, kLogMs));
    EXPECT_TRUE(host.waitForLog(kRemovedWarning, kLogMs));

    // A full request and ACK shows that the first link still carries data, which the connection
    // state alone would not.
    expectServed(host, *first, "still-here");
    EXPECT_EQ(hvs_get_connection_state(nullptr), 1);
    // The second client never had a link, so its removal must give the host neither LNK nor BRK.
    EXPECT_TRUE(host.queueStaysEmpty(300));
}

// The host's 1, 2, 3 and the first client's 2, 3, 4 share 2 and 3, so 3 is agreed; the next client
// offers 1, 2 and gets 2.
TEST(WireLinkNotices, LinkCarriesTheAgreedVersionAndTheNextClientIsServed)
{
    WireHostOptions options;
    options.versions = { 1, 2, 3 };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    // Starts at -1 so that the 0 expected before any link must have been written by the call.
    int32_t version = -1;
    EXPECT_EQ(hvs_get_connection_state(&version), 0);
    EXPECT_EQ(version, 0);

    std::unique_ptr<HvClient> first = host.openClient();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->handshake({ 2, 3, 4 }, nullptr, kAnswerMs), HvClientStatus::Ok);
    WireNotice link = host.nextNotice(kAnswerMs);
    EXPECT_EQ(link.type, HVS_MSG_LNK) << link;
    EXPECT_EQ(link.version, 3);
    EXPECT_EQ(hvs_msgin_version(), 3);
    EXPECT_EQ(hvs_get_connection_state(&version), 1);
    EXPECT_EQ(version, 3);
    first->close();
    EXPECT_EQ(host.nextNotice(kAnswerMs).type, HVS_MSG_BRK);
    EXPECT_EQ(hvs_get_connection_state(&version), 0);
    // The end of the link changes the state but not the version, which stays at 3 until the next
    // link replaces it.
    EXPECT_EQ(version, 3);

    std::unique_ptr<HvClient> next = host.openClient();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->handshake({ 1, 2 }, nullptr, kAnswerMs), HvClientStatus::Ok);
    link = host.nextNotice(kAnswerMs);
    EXPECT_EQ(link.type, HVS_MSG_LNK) << link;
    EXPECT_EQ(hvs_msgin_version(), 2);
    expectServed(host, *next, "next");
    EXPECT_EQ(hvs_get_connection_state(&version), 1);
    EXPECT_EQ(version, 2);
}

// A client that closes and connects again at once is not a second client: its old connection's
// data and end are handled first, so the new one is admitted. The requests sent before a close
// reach the host in order between that connection's LNK and its one BRK, up to the first whose
// ACK could no longer be written: a client that closes rather than shutting down its sending side
// resets the connection when the ACKs reach it (half-closing clients lose nothing: see
// interface/faults).
struct ReconnectCase
{
    const char* name;
    // With 0 the client closes right after its handshake and sends nothing.
    int requestsBeforeClose;
    int rounds;
};

class WireReconnect : public ::testing::TestWithParam<ReconnectCase>
{
};

// Works in two passes: first every client connects, sends and closes while the host reads nothing,
// then the notices that piled up are read and matched round by round.
TEST_P(WireReconnect, ReconnectRightAfterACloseIsAdmitted)
{
    const ReconnectCase& param = GetParam();
    WireHost host;
    ASSERT_TRUE(host.running());
    // Refusals are counted and the loop goes on, so the message can tell how many there were; the
    // second pass expects notices only for the other rounds.
    int refused = 0;
    for (int round = 0; round < param.rounds; ++round) {
        std::unique_ptr<HvClient> client = host.openClient();
        ASSERT_TRUE(client);
        if (client->handshake({ 1 }, nullptr, kAnswerMs) != HvClientStatus::Ok) {
            ++refused;
            continue;
        }
        // One write, so that the burst and the close reach the server together.
        QByteArray burst;
        for (int i = 0; i < param.requestsBeforeClose; ++i) {
            HvMsg request = HvClientMsg::makeRequest(1, "burst");
            // Gives the odd ids 1, 3, 5 and so on, up to 199 for the hundredth request.
            request.setId(2 * i + 1);
            // writeRaw sends the bytes as they are, so the tag, the encoding and the line feed are
            // put on here.
            burst += HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson())) + '\n';
        }
        if (!burst.isEmpty()) {
            ASSERT_EQ(client->writeRaw(burst), HvClientStatus::Ok);
        }
        client->close();
    }
    EXPECT_EQ(refused, 0) << "reconnects refused of " << param.rounds;

    for (int round = 0; round < param.rounds - refused; ++round) {
        WireNotice notice;
        ASSERT_TRUE(host.nextMessage(&notice, kAnswerMs)) << "round " << round;
        ASSERT_EQ(notice.type, HVS_MSG_LNK) << notice;
        int requests = 0;
        for (;;) {
            ASSERT_TRUE(host.nextMessage(&notice, kAnswerMs)) << "round " << round;
            if (notice.type != HVS_MSG_REQ)
                break;
            // The id follows from the number of requests already read, so a gap or a swap inside
            // the burst fails; only the tail of a burst may be missing.
            EXPECT_EQ(2 * requests + 1, notice.id) << "round " << round;
            ++requests;
        }
        ASSERT_EQ(notice.type, HVS_MSG_BRK) << notice;
        ASSERT_LE(requests, param.requestsBeforeClose) << "round " << round;
        // Only an ACK that could not be written (-2) leaves requests out.
        if (requests == param.requestsBeforeClose)
            EXPECT_TRUE(notice.errorCode == HVS_BRK_DISCONNECTED || notice.errorCode == HVS_BRK_SEND_FAILED) << notice;
        else
            EXPECT_EQ(notice.errorCode, HVS_BRK_SEND_FAILED) << notice;
    }
}

// The idle row makes 200 quick reconnects; the burst row sends 2000 requests over 20 connections.
INSTANTIATE_TEST_SUITE_P(Closes, WireReconnect,
    ::testing::Values(ReconnectCase { "Idle", 0, 200 }, ReconnectCase { "AfterBurst", 100, 20 }),
    [](const ::testing::TestParamInfo<ReconnectCase>& testInfo) { return std::string(testInfo.param.name); });
