/*
 * Opens a session, handshake included, and prints the version agreed on, as a JSON object when
 * --json is given.
 */
#include "clirunners.h"
#include "clisession.h"

CliResult runConnect(const CliOptions& options, CliOutput* output)
{
    CliSession session(options, output);
    CliResult result = session.open();
    if (result.ok()) {
        const QByteArray version = QByteArray::number(session.agreedVersion());
        output->text(options.json ? "{\"agreed_version\":" + version + "}\n" : "agreed version: " + version + "\n");
    }
    return result;
}
