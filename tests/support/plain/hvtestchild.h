#ifndef HVTESTCHILD_H
#define HVTESTCHILD_H

#include <chrono>
#include <functional>
#include <string>

namespace hvtest {

struct ChildOutcome
{
    bool exited = false; // ended through exit or a return of the body
    int exitCode = -1;
    int signal = 0; // the signal that ended it, 0 if none
    bool timedOut = false; // killed after the time-out
};

// Runs `body` in a forked child process, which ends with the body's result as its exit code.
// A child still running after `timeout` is killed.
ChildOutcome runInChildProcess(const std::function<int()>& body, std::chrono::milliseconds timeout);

std::string describe(const ChildOutcome& outcome);

} // namespace hvtest

#endif
