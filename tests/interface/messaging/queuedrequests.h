#ifndef QUEUEDREQUESTS_H
#define QUEUEDREQUESTS_H

#include <gtest/gtest.h>
#include <memory>

#include "msgwire.h"
#include "wirefixture.h"

// A connected client (version 1) whose three requests, ids 1, 3 and 5, are queued for the host.
class QueuedRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.running());
        client = host.connectClient({ 1 });
        ASSERT_NE(nullptr, client);
        ASSERT_TRUE(msgwire::queueRequests(*client, 3));
    }

    WireHost host;
    std::unique_ptr<HvClient> client;
};

#endif
