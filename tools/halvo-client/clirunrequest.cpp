#include "clirequest.h"
#include "cliroundtrip.h"
#include "clirunners.h"
#include "clisession.h"

CliResult runRequest(const CliOptions& options, CliOutput* output)
{
    // The parameters are checked before connecting, so that a typo costs no connection.
    HvMsg holder;
    QByteArray error;
    if (!parseParams(options.params, &holder, &error)) {
        return { kExitUsage, error };
    }
    CliSession session(options, output);
    CliResult result = session.open();
    if (!result.ok()) {
        return result;
    }
    const int32_t version = options.requestVersion.value_or(session.agreedVersion());
    return runRoundTrip(&session, output, makeCliRequest(version, options.requestName, holder.params()));
}
