#include "tlsserved.h"

#include <gtest/gtest.h>

#include "halvo_server.h"
#include "hvclientmsg.h"
#include "wirefixture.h"

namespace tlstest {

namespace {

constexpr int kAnswerMs = 5000;

TlsIdentity identityOf(const TlsMaterials& materials, const std::string& name)
{
    return name.empty() ? TlsIdentity() : TlsIdentity { materials.pem(name), materials.key(name) };
}

} // namespace

std::unique_ptr<TlsClient> connectTls(WireHost& host, const TlsMaterials& materials, const std::string& identity)
{
    std::unique_ptr<TlsClient> client = TlsClient::open(host.port());
    std::string error;
    if (!client) {
        ADD_FAILURE() << "no TCP connection";
        return nullptr;
    }
    if (!client->startTls(materials.pem("ca"), identityOf(materials, identity), &error)
        || !client->protocolHandshake(&error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    const WireNotice link = host.nextNotice(kAnswerMs);
    if (link.type != HVS_MSG_LNK) {
        ADD_FAILURE() << "no LNK: " << link;
        return nullptr;
    }
    return client;
}

bool servesTlsClient(WireHost& host, const TlsMaterials& materials, const std::string& identity)
{
    std::unique_ptr<TlsClient> client = connectTls(host, materials, identity);
    if (!client)
        return false;
    HvMsg request = HvClientMsg::makeRequest(1, "probe");
    request.setId(1);
    if (!client->write(HvWire::toBase64Url(HvWire::prependFormatTag(request.toJson())) + '\n')) {
        ADD_FAILURE() << "request not written";
        return false;
    }
    WireNotice taken;
    HvMsg ack;
    const bool served = host.nextMessage(&taken, kAnswerMs) && taken.type == HVS_MSG_REQ && taken.command == "probe"
        && client->readMessage(&ack, kAnswerMs) && ack.type() == ACK && ack.reqId() == 1;
    EXPECT_TRUE(served) << "request " << taken << ", ACK of " << ack.reqId();
    client.reset();
    const WireNotice end = host.nextNotice(kAnswerMs);
    EXPECT_EQ(end.type, HVS_MSG_BRK) << end;
    return served && end.type == HVS_MSG_BRK;
}

} // namespace tlstest
