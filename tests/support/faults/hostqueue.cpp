#include "hostqueue.h"

#include <gtest/gtest.h>

#include "halvo_server.h"

namespace faults {

bool takeNext(WireNotice* notice, int timeoutMs)
{
    if (hvs_msgin_wait(timeoutMs) <= 0 || hvs_msgin_get_next() != 0)
        return false;
    *notice = currentIncomingMessage();
    return true;
}

::testing::AssertionResult takeRequest(const QByteArray& command, int timeoutMs)
{
    WireNotice msg;
    if (!takeNext(&msg, timeoutMs))
        return ::testing::AssertionFailure() << "no request \"" << command.constData() << "\" reached the host";
    if (msg.type != HVS_MSG_REQ || msg.command != command)
        return ::testing::AssertionFailure() << "expected request \"" << command.constData() << "\", got " << msg;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult takeNotice(int32_t type, int32_t code, int timeoutMs)
{
    WireNotice msg;
    if (!takeNext(&msg, timeoutMs))
        return ::testing::AssertionFailure() << "no notice of type " << type << " reached the host";
    if (msg.type != type || (type == HVS_MSG_BRK && msg.errorCode != code))
        return ::testing::AssertionFailure()
            << "expected notice of type " << type << " code " << code << ", got " << msg;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult queueStaysEmpty(int forMs)
{
    WireNotice msg;
    if (takeNext(&msg, forMs))
        return ::testing::AssertionFailure() << "unexpected message in the queue: " << msg;
    return ::testing::AssertionSuccess();
}

} // namespace faults
