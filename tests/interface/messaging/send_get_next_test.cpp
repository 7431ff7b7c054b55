// hvs_msgout_send_get_next: the send and the get-next of a host that answers one request after
// another, in one call; each half behaves as its own function does.
#include <gtest/gtest.h>

#include "halvo_server.h"
#include "msgwire.h"
#include "queuedrequests.h"

namespace {

using msgwire::kTimeoutMs;

bool readResponse(HvClient& client, int32_t reqId, int32_t id)
{
    HvMsg msg;
    return msgwire::readSkippingAlive(client, &msg) == HvClientStatus::Ok && msg.type() == RES && msg.reqId() == reqId
        && msg.id() == id;
}

class SendGetNext : public QueuedRequestsTest
{
protected:
    void SetUp() override
    {
        QueuedRequestsTest::SetUp();
        ASSERT_TRUE(msgwire::nextOfType(HVS_MSG_REQ));
        ASSERT_EQ(1, hvs_msgin_id());
    }
};

TEST_F(SendGetNext, AnswersABurstOneCallPerRequestAndEndsWithTheEmptyMessage)
{
    int32_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, hvs_msgout_create_new_response(0, ""));
        int32_t next = 7;
        ASSERT_EQ(0, hvs_msgout_send_get_next(&ids[i], &next)) << i;
        if (i < 2) {
            EXPECT_EQ(0, next);
            EXPECT_EQ(0, hvs_get_last_error());
            EXPECT_EQ(HVS_MSG_REQ, hvs_msgin_type());
            EXPECT_EQ(2 * i + 3, hvs_msgin_id()) << "the next request became the current one";
        } else {
            EXPECT_EQ(-1, next);
            EXPECT_EQ(HVS_ERR_NO_MESSAGE, hvs_get_last_error()) << "the empty queue is the call's reason";
            EXPECT_EQ(HVS_MSG_NONE, hvs_msgin_type());
        }
    }
    EXPECT_EQ(ids[0] + 2, ids[1]);
    EXPECT_EQ(ids[1] + 2, ids[2]);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(readResponse(*client, 2 * i + 1, ids[i])) << "answer " << i;
}

// A send that fails leaves its reason, and the next message is taken all the same.
TEST_F(SendGetNext, FailedSendGivesItsReasonAndStillTakesTheNext)
{
    struct Case
    {
        const char* what;
        bool disconnect;
        int32_t expectedError;
    };
    // The empty outgoing message is refused; after the client left, the send is refused and
    // the next message is still a queued request (the notice of its leaving comes after them).
    for (const Case& c : { Case { "empty message", false, HVS_ERR_NO_MESSAGE },
             Case { "not connected", true, HVS_ERR_NOT_CONNECTED } }) {
        if (c.disconnect) {
            client.reset();
            ASSERT_TRUE(msgwire::waitForConnectionState(0)) << c.what;
            ASSERT_EQ(0, hvs_msgout_create_new_response(0, ""));
        }
        int32_t id = 7;
        int32_t next = 7;
        EXPECT_EQ(-1, hvs_msgout_send_get_next(&id, &next)) << c.what;
        EXPECT_EQ(c.expectedError, hvs_get_last_error()) << c.what;
        EXPECT_EQ(0, next) << c.what;
        EXPECT_EQ(HVS_MSG_REQ, hvs_msgin_type()) << c.what;
    }
    EXPECT_EQ(5, hvs_msgin_id()) << "each call took one message";
}

} // namespace
