#ifndef CLISTOPSIGNALS_H
#define CLISTOPSIGNALS_H

#include <csignal>

// SIGINT and SIGTERM, caught while the object lives, so that a command that runs until it is
// stopped can end its session cleanly (the connection closed with a FIN after the ACKs already
// written) and with its own exit status. One object at a time. Should no pipe be had for them,
// the signals keep their default action.
class CliStopSignals
{
public:
    CliStopSignals();
    CliStopSignals(const CliStopSignals&) = delete;
    CliStopSignals& operator=(const CliStopSignals&) = delete;
    ~CliStopSignals();

    // Readable once a stop signal has arrived, for poll(); -1 without a pipe.
    int descriptor() const;

private:
    struct sigaction previousInt
    {
    };
    struct sigaction previousTerm
    {
    };
};

#endif
