#ifndef CLIRUNNERS_H
#define CLIRUNNERS_H

#include "cliexit.h"
#include "clioptions.h"
#include "clioutput.h"

// One function per command; each but decode opens a session of its own.
CliResult runConnect(const CliOptions& options, CliOutput* output);
CliResult runRequest(const CliOptions& options, CliOutput* output);
CliResult runRequests(const CliOptions& options, CliOutput* output);
CliResult runListen(const CliOptions& options, CliOutput* output);
CliResult runDecode(const CliOptions& options, CliOutput* output);

#endif
