#include <functional>
#include <gtest/gtest.h>

#include "halvo_server.h"
#include "hvwire.h"
#include "wirefixture.h"

namespace {

constexpr int kAnswerMs = 5000;
constexpr int kLogMs = 3000;
// Long enough for a second notice of the same end, if one were coming, to be queued.
constexpr int kQuietMs = 1500;

struct ConnectionEnd
{
    const char* name;
    std::function<void(HvClient&)> end;
    int32_t code;
    bool checkText;
    QByteArray text;
    QByteArray logged; // a log entry that this end leaves
    QByteArray absent; // one that it must not leave (none when empty)
};

class WireBreakNotice : public testing::TestWithParam<ConnectionEnd>
{
};

} // namespace

TEST_P(WireBreakNotice, EachEndedConnectionGivesExactlyOneNotice)
{
    const ConnectionEnd& end = GetParam();
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = host.connectClient();
    ASSERT_TRUE(client);

    end.end(*client);
    const WireNotice notice = host.nextNotice(kAnswerMs);
    EXPECT_EQ(notice.type, HVS_MSG_BRK) << notice;
    EXPECT_EQ(notice.errorCode, end.code) << notice;
    if (end.checkText) {
        EXPECT_EQ(notice.errorText, end.text) << notice;
    }
    EXPECT_EQ(notice.version, 0);
    EXPECT_TRUE(host.queueStaysEmpty(kQuietMs));
    EXPECT_EQ(host.logCount("DISCONNECTED ("), 1);
    EXPECT_TRUE(host.waitForLog(end.logged, kLogMs)) << end.logged.constData();
    if (!end.absent.isEmpty()) {
        EXPECT_EQ(host.logCount(end.absent), 0) << end.absent.constData();
    }
    EXPECT_EQ(hvs_get_connection_state(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, WireBreakNotice,
    testing::Values(ConnectionEnd { "ClientCloses", [](HvClient& c) { c.close(); }, HVS_BRK_DISCONNECTED, true,
                        "Disconnected", "state: [connected]->[listening]", "" },
        ConnectionEnd { "ClientResets", [](HvClient& c) { c.abort(); }, HVS_BRK_DISCONNECTED, true, "Disconnected",
            "ERROR (socket error ", "" },
        ConnectionEnd { "HostStops",
            [](HvClient& c) {
                hvs_stop();
                QByteArray line;
                EXPECT_EQ(c.readLine(&line, kAnswerMs), HvClientStatus::Closed);
            },
            HVS_BRK_STOPPED, true, "", "INFO state: [connected]->[stopped]", "state: [connected]->[listening]" },
        ConnectionEnd { "ClientSendsABadLine",
            [](HvClient& c) {
                ASSERT_EQ(c.writeLine(HvWire::toBase64Url("b{}"), false), HvClientStatus::Ok);
                QByteArray line;
                EXPECT_EQ(c.readLine(&line, kAnswerMs), HvClientStatus::Closed);
            },
            HVS_BRK_RECEIVE_FAILED, false, "", "ERROR Decoding: error -1", "" }),
    [](const testing::TestParamInfo<ConnectionEnd>& testInfo) { return testInfo.param.name; });
