#include "clistopsignals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler can reach only what is global; a pipe turns the signal into something that
// poll() sees next to the socket.
int pipeFds[2] = { -1, -1 };
volatile std::sig_atomic_t stopRaised = 0;

extern "C" void onStopSignal(int)
{
    const int savedErrno = errno;
    stopRaised = 1;
    const char byte = 1;
    // A full pipe already says what this byte would.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

CliStopSignals::CliStopSignals()
{
    stopRaised = 0;
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

CliStopSignals::~CliStopSignals()
{
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    for (int& fd : pipeFds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

int CliStopSignals::descriptor() const
{
    return pipeFds[0];
}

bool CliStopSignals::raised() const
{
    return stopRaised != 0;
}
