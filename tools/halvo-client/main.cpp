#include <cstdio>

#include "cliexit.h"
#include "clioptions.h"
#include "clioutput.h"
#include "clirunners.h"
#include "cliusage.h"

namespace {

CliResult run(const CliOptions& options, CliOutput* output)
{
    switch (options.command) {
    case CliCommand::Connect:
        return runConnect(options, output);
    case CliCommand::Request:
        return runRequest(options, output);
    case CliCommand::Requests:
        return runRequests(options, output);
    case CliCommand::Listen:
        return runListen(options, output);
    case CliCommand::Decode:
        return runDecode(options, output);
    }
    // Reached when the command matches no case; falling off the end here would be undefined
    // behaviour.
    return { kExitUsage, "no command" };
}

} // namespace

int main(int argc, char** argv)
{
    QList<QByteArray> args;
    // Starts at 1 because argv[0] is the program name, so argc 3 yields two entries.
    for (int i = 1; i < argc; ++i) {
        args.append(argv[i]);
    }
    CliOptions options;
    QByteArray error;
    switch (parseCommandLine(args, &options, &error)) {
    case CliParse::Help:
        std::fputs(usageText().constData(), stdout);
        return kExitOk;
    case CliParse::Version:
        std::fputs(versionText().constData(), stdout);
        return kExitOk;
    case CliParse::Bad:
        std::fprintf(stderr, "halvo-client: %s (see --help)\n", error.constData());
        return kExitUsage;
    // Only this outcome goes on; the others return before a CliOutput exists, hence their direct
    // stdio calls.
    case CliParse::Run:
        break;
    }
    CliOutput output(options);
    const CliResult result = run(options, &output);
    if (!result.ok()) {
        output.error(result.message);
    }
    return result.code;
}
