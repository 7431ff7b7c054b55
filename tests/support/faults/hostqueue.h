#ifndef HOSTQUEUE_H
#define HOSTQUEUE_H

#include <QByteArray>

#include <gtest/gtest.h>

#include "wirefixture.h"

namespace faults {

constexpr int kAnswerMs = 5000;

// Takes the next queued message into the current incoming message. Waits with hvs_msgin_wait,
// so loops of thousands of steps pay no polling interval. False when none came in time.
bool takeNext(WireNotice* notice, int timeoutMs = kAnswerMs);

// The next message, which must be a REQ named `command`.
::testing::AssertionResult takeRequest(const QByteArray& command, int timeoutMs = kAnswerMs);
// The next message, which must be a notice of `type` (and, for a BRK, of `code`).
::testing::AssertionResult takeNotice(int32_t type, int32_t code = 0, int timeoutMs = kAnswerMs);
// Nothing arrives in the queue for `forMs`.
::testing::AssertionResult queueStaysEmpty(int forMs);

} // namespace faults

#endif
