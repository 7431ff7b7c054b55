/*
 * Brings an engine test to its starting point in a fixed order: the log worker is installed, the
 * ini file written for a free port, the server created and started on its own thread, and the
 * client taken through the handshake. A failed ASSERT skips the steps after it.
 */
#include "connectedengine.h"

#include <chrono>

#include "hvlog.h"
#include "hvtestini.h"
#include "hvtestport.h"
#include "hvtestwait.h"

void ConnectedEngineTest::SetUp()
{
    // Keeps the engine's log out of the test's output.
    logWorker = std::make_unique<HvLogWorker>("halvo_server", dir.path(), 5242880);
    hvInstallLogWorker(logWorker.get());

    port = hvtest::freeLoopbackPort();
    const std::string ini = dir.file("server.ini");
    hvtest::writeIniFile(ini, hvtest::loopbackConfig(port, dir.path()));
    ASSERT_TRUE(engine.create(QByteArray::fromStdString(ini)));
    const int32_t versions[] = { kVersion };
    ASSERT_EQ(0, engine.call([&](HvServer& s) { return s.start(1, versions); }));
    ASSERT_EQ(HvClientStatus::Ok, client.connectTo("127.0.0.1", port));
    int32_t agreed = 0;
    ASSERT_EQ(HvClientStatus::Ok, client.handshake({ kVersion }, &agreed, kTimeoutMs));
    // Taking this notice off the queue lets a test's own waitForQueued(1) count from zero.
    ASSERT_TRUE(waitForQueued(1)) << "no connected notice";
    HvMsg notice;
    ASSERT_EQ(0, engine.call([&](HvServer& s) { return s.inMsgGetNext(&notice); }));
    ASSERT_EQ(LNK, notice.type());
}

bool ConnectedEngineTest::waitForQueued(int32_t count)
{
    return hvtest::waitUntil([&] { return engine.call([](HvServer& s) { return s.inMsgCount(); }) >= count; },
        std::chrono::milliseconds(kTimeoutMs));
}
