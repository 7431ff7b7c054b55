#include "clistopsignals.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler can reach only what is global; a pipe turns the signal into something that
// poll() sees next to the socket.
int pipeFds[2] = { -1, -1 };

extern "C" void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already says what this byte would.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

CliStopSignals::CliStopSignals()
{
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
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
    if (pipeFds[0] < 0) {
        return;
    }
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
