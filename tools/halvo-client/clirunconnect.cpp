#include "clirunners.h"

#include "clisession.h"

CliResult runConnect(const CliOptions& options, CliOutput* output)
{
    CliSession session(options, output);
    const CliResult result = session.open();
    if (result.ok()) {
        output->text("agreed version: " + QByteArray::number(session.agreedVersion()) + "\n");
    }
    return result;
}
