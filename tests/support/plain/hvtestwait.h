#ifndef HVTESTWAIT_H
#define HVTESTWAIT_H

#include <chrono>
#include <functional>

namespace hvtest {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

} // namespace hvtest

#endif
