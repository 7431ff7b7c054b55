// The ways a client comes to a TLS server: each refused one is dropped as a failed handshake with
// one WARNING that says why, never linked, and a good client is served after it.
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "halvo_server.h"
#include "tlsclient.h"
#include "tlsmaterials.h"
#include "tlsserved.h"
#include "wirefixture.h"

namespace {

using tlstest::TlsClient;
using tlstest::TlsIdentity;
using tlstest::TlsMaterials;

constexpr int kAnswerMs = 5000;
const QByteArray kTlsFailed = "WARNING TLS handshake failed: ";

struct TlsArrival
{
    const char* name;
    // The client's certificate ("" for none), as the materials name it.
    std::string identity;
    // The server's settings: a client CA, and the materials whose fingerprint is pinned.
    bool clientCa;
    std::string pinned;
    // What the client does after the TCP connection; empty for a proper TLS handshake.
    std::function<void(TlsClient&, const TlsMaterials&)> misbehave;
    // In the WARNING after kTlsFailed; empty when the client is served.
    QByteArray reason;
};

void PrintTo(const TlsArrival& row, std::ostream* out)
{
    *out << row.name;
}

void sendPlaintextHandshake(TlsClient& client, const TlsMaterials&)
{
    EXPECT_TRUE(client.writeRaw("qiv_YQ\n"));
}

void sendGarbageAfterHello(TlsClient& client, const TlsMaterials& materials)
{
    ASSERT_TRUE(client.sendHelloOnly(materials.pem("ca")));
    // A handshake record header that announces a record too large for TLS, then junk.
    EXPECT_TRUE(client.writeRaw(QByteArray("\x16\x03\x03\xff\xff", 5) + QByteArray(512, '\xa5')));
}

const TlsArrival kArrivals[] = {
    { "GoodClientCertificate", "client", true, "", nullptr, "" },
    { "PinnedSelfSignedWithoutCa", "selfclient", false, "selfclient", nullptr, "" },
    { "PinnedAndOfTheCa", "client", true, "client", nullptr, "" },
    { "NoCertificateWhileCaIsSet", "", true, "", nullptr, "peer did not return a certificate" },
    { "CertificateOfAnotherCa", "otherclient", true, "", nullptr,
        "client certificate refused: unable to get local issuer certificate" },
    { "ExpiredCertificate", "expiredclient", true, "", nullptr, "client certificate refused: certificate has expired" },
    { "PinThatDoesNotMatch", "client", false, "selfclient", nullptr,
        "client certificate refused: fingerprint not pinned (tls/client_fingerprints): SHA-256 " },
    { "NoCertificateWhilePinned", "", false, "selfclient", nullptr, "peer did not return a certificate" },
    { "PlaintextClient", "", true, "", sendPlaintextHandshake, "" },
    { "GarbageAfterTheHello", "", true, "", sendGarbageAfterHello, "" },
};

class TlsArrivalTest : public ::testing::TestWithParam<TlsArrival>
{
};

} // namespace

TEST_P(TlsArrivalTest, RefusedClientsAreDroppedWithTheirReasonAndAGoodOneIsServed)
{
    const TlsArrival& row = GetParam();
    TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    WireHostOptions options;
    options.extraKeys = tlstest::serverKeys(
        materials, row.clientCa, row.pinned.empty() ? QByteArray() : materials.fingerprint(row.pinned));
    WireHost host(options);
    ASSERT_TRUE(host.running());

    const bool refused = row.misbehave || !row.reason.isEmpty();
    if (!refused) {
        EXPECT_TRUE(tlstest::servesTlsClient(host, materials, row.identity));
        EXPECT_EQ(0, host.logCount(kTlsFailed));
    } else {
        std::unique_ptr<TlsClient> client = TlsClient::open(host.port());
        ASSERT_TRUE(client);
        if (row.misbehave) {
            row.misbehave(*client, materials);
        } else {
            // With TLS 1.3 the client's part of the handshake ends before the server judges it.
            std::string error;
            const TlsIdentity identity = row.identity.empty()
                ? TlsIdentity()
                : TlsIdentity { materials.pem(row.identity), materials.key(row.identity) };
            client->startTls(materials.pem("ca"), identity, &error);
        }
        const QByteArray warning = host.waitForLogLine(kTlsFailed, kAnswerMs);
        EXPECT_TRUE(warning.startsWith(kTlsFailed + row.reason)) << warning.constData();
        EXPECT_TRUE(client->waitClosed(kAnswerMs)) << "the server keeps the connection";
        EXPECT_EQ(1, host.logCount(kTlsFailed));
        // Dropped as a failed handshake: the host never hears of it.
        EXPECT_TRUE(host.queueStaysEmpty(200));
        EXPECT_EQ(1, hvs_get_counter(HVS_COUNTER_HANDSHAKES_FAILED));
        EXPECT_EQ(0, host.logCount("ERROR "));
    }
    // The settings' own good client: the pinned one, else one of the CA.
    EXPECT_TRUE(tlstest::servesTlsClient(host, materials, row.pinned.empty() ? "client" : row.pinned));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TlsArrivalTest, ::testing::ValuesIn(kArrivals),
    [](const ::testing::TestParamInfo<TlsArrival>& rowInfo) { return std::string(rowInfo.param.name); });
