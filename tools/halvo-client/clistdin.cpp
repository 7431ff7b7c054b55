/*
 * Turns the standard input into lines while keeping the connection alive. next() takes complete
 * lines from the buffer and calls fill() only when there is none, so lines already read are handed
 * out before the end of input is reported.
 */
#include "clistdin.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "hverrno.h"

CliStdinLines::CliStdinLines(HvClient* connection)
    : client(connection)
{
}

bool CliStdinLines::next(QByteArray* line, CliResult* failure)
{
    while (!buffer.takeLine(line)) {
        if (ended) {
            return false;
        }
        if (!fill(failure)) {
            return false;
        }
    }
    return true;
}

bool CliStdinLines::fill(CliResult* failure)
{
    pollfd entry { STDIN_FILENO, POLLIN, 0 };
    const int ready = ::poll(&entry, 1, HvClient::kDefaultKeepAliveIntervalMs);
    if (ready == 0) {
        if (client->sendAlive() != HvClientStatus::Ok) {
            *failure = { kExitProtocolError, "the server closed the connection while waiting for input" };
            return false;
        }
        // True without new data just makes next() try again.
        return true;
    }
    char chunk[65536];
    // A failed poll shares the error path of a failed read, with errno still set by poll.
    const ssize_t received = ready < 0 ? -1 : ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (received < 0) {
        if (errno == EINTR) {
            return true;
        }
        *failure = { kExitUsage, "cannot read the standard input: " + hvErrnoText(errno) };
        return false;
    }
    if (received == 0) {
        ended = true;
        // The added line feed lets takeLine() deliver an unfinished last line.
        if (buffer.partialLineLength() > 0) {
            buffer.append("\n", 1);
        }
        return true;
    }
    buffer.append(chunk, received);
    return true;
}
