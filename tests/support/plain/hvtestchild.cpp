#include "hvtestchild.h"

#include <cstdio>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "hvtestwait.h"

namespace hvtest {

namespace {

constexpr int kBodyThrew = 125;

[[noreturn]] void runChild(const std::function<int()>& body)
{
    int code = kBodyThrew;
    try {
        code = body();
    } catch (...) {
    }
    // _exit skips the exit handlers and static destructors copied from the parent, but also the
    // flushing of stdio, so that is done first.
    std::fflush(nullptr);
    _exit(code);
}

} // namespace

ChildOutcome runInChildProcess(const std::function<int()>& body, std::chrono::milliseconds timeout)
{
    // Output still buffered here would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        runChild(body);

    ChildOutcome outcome;
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        outcome.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

std::string describe(const ChildOutcome& outcome)
{
    // Tested first, since a killed child also carries the signal that ended it.
    if (outcome.timedOut)
        return "child process did not end in time and was killed";
    if (outcome.exited)
        return "child process exited with code " + std::to_string(outcome.exitCode);
    return "child process ended by signal " + std::to_string(outcome.signal);
}

} // namespace hvtest
