#ifndef CLIROUNDTRIP_H
#define CLIROUNDTRIP_H

#include "cliexit.h"
#include "clioutput.h"
#include "clisession.h"
#include "hvmsg.h"

// Sends one request, waits for its ACK and then its RES within one time-out, acknowledges and
// prints the RES. A SIG that arrives meanwhile is acknowledged and printed too; any other
// message is a protocol error. A RES with an error code gives kExitErrorAnswer.
CliResult runRoundTrip(CliSession* session, CliOutput* output, const HvMsg& request);

#endif
