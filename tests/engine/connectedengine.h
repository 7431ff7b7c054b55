#ifndef CONNECTEDENGINE_H
#define CONNECTEDENGINE_H

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

#include "enginethread.h"
#include "hvclient.h"
#include "hvlogworker.h"
#include "hvtesttempdir.h"

// Lets GoogleTest show client statuses by name.
inline void PrintTo(HvClientStatus status, std::ostream* out)
{
    *out << hvClientStatusName(status);
}

// Where an engine test starts: an HvServer on its own thread, listening on a free loopback
// port, with one client through the handshake and the connected notice taken.
class ConnectedEngineTest : public ::testing::Test
{
protected:
    static constexpr int kTimeoutMs = 5000;
    static constexpr int32_t kVersion = 2;

    void SetUp() override;

    bool waitForQueued(int32_t count);

    hvtest::TempDir dir;
    // Declared before the engine so that it outlives the engine's last log lines.
    std::unique_ptr<HvLogWorker> logWorker;
    EngineThread engine;
    uint16_t port = 0;
    HvClient client;
};

#endif
