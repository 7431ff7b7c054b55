/*
 * Turns the argument list into a CliOptions in two stages. parseCommandLine first walks the
 * arguments, storing options at once and collecting positional words; parseCommand then reads the
 * words as an endpoint and a command. The checks on combinations come last, because they compare
 * the options with the command that parseCommand has set. Helpers report a failure by returning
 * false, with the reason put in the shared error text on the way up, and it ends as CliParse::Bad.
 * The options may be partly filled by then, so they are meant for use only after CliParse::Run.
 */
#include "clioptions.h"

#include <algorithm>
#include <initializer_list>

#include "clinumbers.h"

namespace {

// Named in the errors about a missing or unknown command after HOST:PORT; decode is left out
// because it takes no endpoint.
const char* const kCommands = "connect, request, requests or listen";

// The commands that open a connection.
constexpr std::initializer_list<CliCommand> kConnecting = { CliCommand::Connect, CliCommand::Request,
    CliCommand::Requests, CliCommand::Listen };

// Collects into a local list and assigns it at the end, so one bad item leaves *versions as it
// was. A good list replaces the default one instead of extending it: "2, 3" gives just 2 and 3.
bool parseVersions(const QByteArray& text, QVector<int32_t>* versions)
{
    QVector<int32_t> parsed;
    for (const QByteArray& item : text.split(',')) {
        int32_t version = 0;
        if (!parseInt32(item.trimmed(), &version)) {
            return false;
        }
        parsed.append(version);
    }
    *versions = parsed;
    return true;
}

// The limit is one below kNoTimeLimitMs, so no typed duration can be mistaken for "no limit".
// "0.5" gives 500 and "0" gives kNoTimeLimitMs; since fractions are rounded up, a tiny positive
// value does not turn into "no limit".
bool parseTimeout(const QByteArray& text, int* timeoutMs)
{
    int ms = 0;
    if (!parseSecondsAsMs(text, CliOptions::kNoTimeLimitMs - 1, &ms)) {
        return false;
    }
    *timeoutMs = ms == 0 ? CliOptions::kNoTimeLimitMs : ms;
    return true;
}

bool parseMaxLine(const QByteArray& text, qint64* size)
{
    int64_t value = 0;
    if (!parseInt64(text, &value) || value < 1 || value > HvWire::kLargestMaxLineSize) {
        return false;
    }
    *size = value;
    return true;
}

// 0 is refused because CliOptions::count uses it for "no limit", which is had by leaving the
// option out.
bool parseCount(const QByteArray& text, int* count)
{
    int32_t value = 0;
    if (!parseInt32(text, &value) || value < 1) {
        return false;
    }
    *count = value;
    return true;
}

// The long name of a short option.
QByteArray longName(const QByteArray& name)
{
    if (name == "-v") {
        return "--verbose";
    }
    if (name == "-W") {
        return "--timeout";
    }
    return name;
}

// Must agree with applyValue: a name missing here is treated as a flag and never gets there. The
// prefix test also takes in misspelt --tls- names, which applyValue then reports as unknown.
bool takesValue(const QByteArray& name)
{
    return name == "--bind" || name == "--versions" || name == "--timeout" || name == "--ver" || name == "--count"
        || name == "--max-line" || name.startsWith("--tls-");
}

// The TLS options' files and fingerprint, as given; HvClient::setTls reads and checks them.
QByteArray* tlsValue(const QByteArray& name, CliOptions* options)
{
    if (name == "--tls-ca") {
        return &options->tls.caFile;
    }
    if (name == "--tls-cert") {
        return &options->tls.certificateFile;
    }
    if (name == "--tls-key") {
        return &options->tls.privateKeyFile;
    }
    // Null tells applyValue that the name is no TLS option and that its other branches should be
    // tried.
    return name == "--tls-fingerprint" ? &options->tls.fingerprint : nullptr;
}

// Each branch sets ok and the expected form, and the error is put together once at the end. Some
// branches store the value even when it is bad, which is harmless only because the caller stops
// with Bad. When an option is repeated, the last value stays.
bool applyValue(const QByteArray& name, const QByteArray& value, CliOptions* options, QByteArray* error)
{
    bool ok = true;
    QByteArray expected;
    if (QByteArray* tls = tlsValue(name, options)) {
        ok = !value.isEmpty();
        *tls = value;
        expected = name == "--tls-fingerprint" ? "a SHA-256 fingerprint" : "a file";
    } else if (name == "--bind") {
        ok = !value.isEmpty();
        options->bindAddress = value;
        expected = "an address";
    } else if (name == "--versions") {
        ok = parseVersions(value, &options->versions);
        expected = "a list of i32 numbers such as 1,2,3";
    } else if (name == "--timeout") {
        ok = parseTimeout(value, &options->timeoutMs);
        expected = "seconds such as 10 or 0.5 (0 for no limit)";
    } else if (name == "--max-line") {
        ok = parseMaxLine(value, &options->maxLineSize);
        expected = "a number of bytes from 1 to " + QByteArray::number(HvWire::kLargestMaxLineSize);
    } else if (name == "--ver") {
        // parseInt32 needs a plain int32_t, while requestVersion is an optional. Assigning to it
        // marks the version as given, so "--ver 0" differs from no --ver at all.
        int32_t version = 0;
        ok = parseInt32(value, &version);
        options->requestVersion = version;
        expected = "an i32 number";
    } else if (name == "--count") {
        ok = parseCount(value, &options->count);
        expected = "a number of messages, at least 1";
    } else {
        *error = "unknown option " + name;
        return false;
    }
    if (!ok) {
        *error = name + " expects " + expected + ", not \"" + value + "\"";
    }
    return ok;
}

// Flags; false for an unknown option.
bool applyFlag(const QByteArray& name, CliOptions* options)
{
    if (name == "--verbose") {
        options->verbose = true;
    } else if (name == "--json") {
        options->json = true;
    } else if (name == "--raw") {
        options->raw = true;
    } else if (name == "--no-ack") {
        options->noAck = true;
    } else {
        return false;
    }
    return true;
}

// Gets the words after "decode", at most one.
bool parseDecode(const QList<QByteArray>& args, CliOptions* options, QByteArray* error)
{
    options->command = CliCommand::Decode;
    if (args.size() > 1) {
        *error = "unexpected argument \"" + args.at(1) + "\" after decode's FILE";
        return false;
    }
    // value(0) gives an empty array when there is no argument, which stands for the standard input
    // just as "-" does.
    options->decodeFile = args.value(0);
    return true;
}

// Expects the words in order: endpoint, command, then the command's arguments. decode is looked
// for first because it stands where the endpoint would be.
bool parseCommand(const QList<QByteArray>& words, CliOptions* options, QByteArray* error)
{
    if (words.isEmpty()) {
        *error = "missing HOST:PORT";
        return false;
    }
    if (words.at(0) == "decode") {
        return parseDecode(words.mid(1), options, error);
    }
    if (!parseEndpoint(words.at(0), &options->host, &options->port)) {
        *error = "\"" + words.at(0) + "\" is not HOST:PORT (an IPv6 address goes in brackets: [::1]:47800)";
        return false;
    }
    if (words.size() < 2) {
        *error = QByteArray("missing COMMAND (") + kCommands + ")";
        return false;
    }
    const QByteArray& command = words.at(1);
    const QList<QByteArray> args = words.mid(2);
    if (command == "request") {
        if (args.isEmpty()) {
            *error = "request needs a NAME, or - to read the requests from the standard input";
            return false;
        }
        // "request -" is another spelling of "requests". It goes on to the check for extra
        // arguments below, while a named request returns early because all its further words are
        // parameters, kept here as text.
        if (args.at(0) == "-") {
            options->command = CliCommand::Requests;
        } else {
            options->command = CliCommand::Request;
            options->requestName = args.at(0);
            options->params = args.mid(1);
            return true;
        }
    } else if (command == "connect") {
        options->command = CliCommand::Connect;
    } else if (command == "requests") {
        options->command = CliCommand::Requests;
    } else if (command == "listen") {
        options->command = CliCommand::Listen;
    } else if (command == "decode") {
        *error = "decode reads captured lines and takes no HOST:PORT";
        return false;
    } else {
        *error = "unknown command \"" + command + "\" (" + kCommands + ")";
        return false;
    }
    // The one argument allowed for request is the "-" itself: "request - x" has two, and the error
    // names "x". For the other commands the first argument is already too many.
    const int allowed = command == "request" ? 1 : 0;
    if (args.size() > allowed) {
        *error = "unexpected argument \"" + args.at(allowed) + "\" after " + command;
        return false;
    }
    return true;
}

// The commands an option applies to, where that is not all of them.
struct CliScope
{
    const char* option;
    // An initializer_list does not own its items. These stay valid because the tables are at
    // namespace scope; a list built inside a function would dangle once kept here.
    std::initializer_list<CliCommand> commands;
    const char* rule;
};

// Options not listed, such as --verbose and --json, go with every command. Names must be the long
// ones, since those are what CliOptions::given holds. The first entry that is broken gives the
// error.
const CliScope kScopes[] = {
    { "--count", { CliCommand::Listen }, "applies to listen only" },
    { "--ver", { CliCommand::Request, CliCommand::Requests }, "applies to request and requests only" },
    { "--no-ack", { CliCommand::Request, CliCommand::Requests, CliCommand::Listen },
        "applies to request, requests and listen only" },
    { "--bind", kConnecting, "does not apply to decode" },
    { "--versions", kConnecting, "does not apply to decode" },
    { "--timeout", kConnecting, "does not apply to decode" },
    { "--max-line", kConnecting, "does not apply to decode" },
    { "--raw", kConnecting, "does not apply to decode" },
    { "--tls-ca", kConnecting, "does not apply to decode" },
    { "--tls-fingerprint", kConnecting, "does not apply to decode" },
    { "--tls-cert", kConnecting, "does not apply to decode" },
    { "--tls-key", kConnecting, "does not apply to decode" },
};

// Certificate and key must be both set or both empty. After that, looking at the certificate alone
// is enough to know whether the client has either.
bool checkTls(const CliOptions& options, QByteArray* error)
{
    const HvClientTlsConfig& tls = options.tls;
    if (tls.certificateFile.isEmpty() != tls.privateKeyFile.isEmpty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!tls.certificateFile.isEmpty() && !tls.enabled()) {
        *error = "--tls-cert needs --tls-ca or --tls-fingerprint to check the server";
        return false;
    }
    return true;
}

// Goes by which options were given, not by their values: "--timeout 10" with decode is refused
// although 10 seconds is the default.
bool checkScope(const CliOptions& options, QByteArray* error)
{
    for (const CliScope& scope : kScopes) {
        const auto& commands = scope.commands;
        if (options.has(scope.option)
            && std::find(commands.begin(), commands.end(), options.command) == commands.end()) {
            *error = QByteArray(scope.option) + " " + scope.rule;
            return false;
        }
    }
    return true;
}

} // namespace

CliParse parseCommandLine(const QList<QByteArray>& args, CliOptions* options, QByteArray* error)
{
    QList<QByteArray> words;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QByteArray& arg = args.at(i);
        // A lone "-" is a word, since request and decode use it for the standard input. After "--"
        // even a word such as "-x" is positional.
        if (optionsEnded || arg == "-" || !arg.startsWith('-')) {
            words.append(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version return at once, so a missing command does not matter, but a bad option
        // before them has already ended the parse.
        if (arg == "--help" || arg == "-h") {
            return CliParse::Help;
        }
        if (arg == "--version" || arg == "-V") {
            return CliParse::Version;
        }
        // Only the first '=' splits, so a value may hold more of them. "-W=5" becomes --timeout
        // with "5", whereas "-W5" is not split and ends as an unknown option.
        const int equals = arg.indexOf('=');
        const QByteArray name = longName(equals < 0 ? arg : arg.left(equals));
        options->given.append(name);
        if (takesValue(name)) {
            if (equals < 0 && i + 1 >= args.size()) {
                *error = name + " needs a value";
                return CliParse::Bad;
            }
            // The next argument is taken whatever it looks like, so that "--ver -1" reads a
            // negative number. The increment keeps the loop from seeing it again.
            const QByteArray value = equals < 0 ? args.at(++i) : arg.mid(equals + 1);
            if (!applyValue(name, value, options, error)) {
                return CliParse::Bad;
            }
        } else if (equals >= 0 || !applyFlag(name, options)) {
            *error = "unknown option " + arg;
            return CliParse::Bad;
        }
    }
    // The order matters: checkScope needs the command that parseCommand sets. The chain stops at
    // the first failure, so its reason is the one reported.
    if (!parseCommand(words, options, error) || !checkScope(*options, error) || !checkTls(*options, error)) {
        return CliParse::Bad;
    }
    return CliParse::Run;
}

// Writes *host and *port only on success. For "[::1]:47800" the "]:" is at 4, so the host is the 3
// characters from 1, "::1", and the port text starts at 6.
bool parseEndpoint(const QByteArray& text, QByteArray* host, uint16_t* port)
{
    QByteArray hostPart;
    QByteArray portPart;
    if (text.startsWith('[')) {
        const int close = text.indexOf("]:");
        if (close < 0) {
            return false;
        }
        hostPart = text.mid(1, close - 1);
        portPart = text.mid(close + 2);
    } else {
        // Without brackets there must be exactly one colon; in "::1:47800" nothing tells where the
        // address ends.
        const int colon = text.indexOf(':');
        if (colon < 0 || text.indexOf(':', colon + 1) >= 0) {
            return false;
        }
        hostPart = text.left(colon);
        portPart = text.mid(colon + 1);
    }
    int32_t number = 0;
    // parseInt32 accepts a sign, so "+80" would pass the range test; the sign is refused
    // separately. Port 0 is refused too.
    if (hostPart.isEmpty() || !parseInt32(portPart, &number) || number < 1 || number > 65535 || portPart.startsWith('+')
        || portPart.startsWith('-')) {
        return false;
    }
    *host = hostPart;
    *port = uint16_t(number);
    return true;
}

// The reverse of parseEndpoint: a host with a colon gets its brackets back, so "::1" and 47800
// give "[::1]:47800".
QByteArray endpointText(const QByteArray& host, uint16_t port)
{
    const QByteArray shownHost = host.contains(':') ? "[" + host + "]" : host;
    return shownHost + ":" + QByteArray::number(port);
}
