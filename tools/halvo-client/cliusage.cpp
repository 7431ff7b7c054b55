/*
 * Builds the two texts in which the program describes itself, the usage page and the version line.
 * Neither function takes arguments or keeps state; a call assembles a new QByteArray and returns
 * it. The usage page is literal text apart from three values taken from HvWire: the protocol
 * revision, the default line limit and the largest one. What it says about commands, options,
 * time-outs and exit statuses is written by hand, so a change in behaviour has to be repeated in
 * the text. Both texts end with their own line feed.
 */
#include "cliusage.h"

#include "hvwire.h"

// Several passages mirror code elsewhere and have to be changed along with it. The output shown
// for connect, "agreed version: N" or {"agreed_version":N}, is put together in runConnect, and the
// "handshake: " prefix in runDecode. The exit statuses are plain digits here, while the commands
// return the kExit constants. Status 6, after which requests goes on with the next line, describes
// the kExitErrorAnswer branch of runRequests. The 4 s of the keep-alive is typed in as well,
// whereas CliStdinLines waits for HvClient::kDefaultKeepAliveIntervalMs.
QByteArray usageText()
{
    // The empty QByteArray comes first so that each + joins text; + cannot join two bare literals
    // or pointers. In the raw literals backslashes stay as typed: the \n in the printf example is
    // shown as two characters, and the backslash ending a line of the TLS example is printed
    // together with its line break. A closing parenthesis directly followed by a double quote ends
    // a raw literal, so the text itself must not contain that pair. Around the inserted numbers
    // the parentheses look doubled because one belongs to the literal and the other is printed, as
    // in "(default ".
    return QByteArray() + R"(Usage: halvo-client [OPTIONS] HOST:PORT COMMAND [ARGUMENTS]
  or:  halvo-client [OPTIONS] decode [FILE]

Connects to a halvo server, goes through the handshake and runs one command;
or decodes lines captured from a connection. It speaks the wire protocol
revision )"
        + QByteArray(HvWire::kProtocolRevision) + R"(.
HOST is a numeric IPv4 or IPv6 address or a host name; an IPv6 address goes in
brackets: [::1]:47800.

Commands:
  connect                  handshake only; prints "agreed version: N"
  request NAME [PARAM...]  sends one REQ, waits for its ACK and its RES, prints
                           the RES and acknowledges it
  request -, requests      reads one request per line from the standard input
                           and sends each in turn, waiting for its RES; a line
                           is NAME PARAM... (split into words as a shell does)
                           or the JSON object of a REQ, in which "qiv",
                           "type", "id" and "ver" may be left out; empty lines
                           and lines starting with # are skipped
  listen                   prints every SIG and RES as it arrives and
                           acknowledges it by its id, until it is stopped
                           (Ctrl-C, SIGTERM), --count messages have come or a
                           wait for a message outlasts --timeout; a SIG
                           without an id (from an older server) is printed,
                           not acknowledged
  decode [FILE]            reads captured lines from FILE, or from the
                           standard input when FILE is - or missing, and
                           prints each message as a received one is printed;
                           a line is the line as the wire carries it (the
                           Base64url text of the format tag and the JSON), the
                           Base64url text of the JSON alone, or the JSON text;
                           the two handshake lines without JSON are shown as
                           "handshake: ..." (not with --json), empty lines are
                           skipped, and a line that is none of these is
                           reported on stderr with its number, after which
                           decoding goes on

Parameters (PARAM is key=kind:value; the key ends at the first '=', the kind
at the first ':', so the value may hold both), by kind:
  i32, i64            a decimal number: n=i32:42 big=i64:-9000000000
  str                 a text: s=str:hello
  bin                 hex, two digits per byte, or @path for the bytes of a
                      file: b=bin:00ff10 b=bin:@file.bin
  i32[], i64[], str[], bin[]
                      items separated by ',', a backslash taking the next
                      character as it is (str[]:a\,b is one item); an empty
                      value is an empty array: ns=i32[]:1,2,3 xs=i32[]:
                      blobs=bin[]:00,@file.bin

Options:
  --versions LIST     user-protocol versions offered in the handshake
                      (default 1,2,3), e.g. --versions 2,3
  --bind ADDR         source address of the connection, e.g. --bind 127.0.0.2
  -W, --timeout SECONDS
                      limit for each step: connecting, the handshake, each
                      request's ACK and RES together (default 10; 0 for no
                      limit), e.g. -W 0.5; for listen also the longest wait
                      for each message, after which listen ends with status
                      4: without this option listen waits for as long as it
                      takes, e.g. listen -W 30
  --max-line BYTES    the longest line taken from the server, without its
                      line feed (default )"
        + QByteArray::number(HvWire::kDefaultMaxLineSize) + R"(, the server's own default;
                      at most )"
        + QByteArray::number(HvWire::kLargestMaxLineSize) + R"(); a longer one is a protocol error,
                      e.g. --max-line 1048576
  --ver N             version field of the requests (default: the agreed
                      version), e.g. --ver 2; the server drops the connection
                      on a request whose version is not the agreed one
  --json              prints each message as its JSON text, written anew from
                      what was read, one per line; connect prints
                      {"agreed_version":N}
  --raw               also prints each line sent ('>') and received ('<')
                      other than keep-alives, the handshake included, as it
                      is on the wire, and under it the JSON text or protocol
                      revision it carries
  --no-ack            withholds the ACKs for the server's messages, e.g.
                      listen --no-ack, to try the server's delivery tracking
  --count N           listen stops after N messages, e.g. --count 1
  --tls-ca FILE       connects over TLS (1.2 or later) and checks the server's
                      certificate against the CAs of the PEM FILE and against
                      HOST (its name, or its address when HOST is numeric),
                      e.g. --tls-ca ca.pem
  --tls-fingerprint SHA256
                      connects over TLS and checks that the server's
                      certificate has this SHA-256 fingerprint (64 hex digits,
                      colons allowed); without --tls-ca the only check
                      (pinning), with it an extra one
  --tls-cert FILE     the PEM certificate (chain) shown to a server that asks
                      for a client certificate; needs --tls-key, and --tls-ca
                      or --tls-fingerprint
  --tls-key FILE      the PEM private key of --tls-cert
  -v, --verbose       reports the steps on stderr, the agreed version included
  -h, --help          prints the usage, the commands and the options
  -V, --version       prints the program's version

While it waits, the client sends a keep-alive whenever it has sent nothing for
4 s, so that the server does not drop a quiet connection.

decode takes --json and --verbose only; --count applies to listen, --ver to
request and requests, --no-ack to request, requests and listen.

A failure is reported as one line on stderr starting with "halvo-client: ".
Whatever of the server's is shown, on stderr or stdout, has its control bytes
escaped as \n, \r, \t or \xNN, and a quoted text its quotes and backslashes.

Exit status:
  0  success; also listen stopped by SIGINT (Ctrl-C) or SIGTERM
  1  usage error: bad option, argument, parameter or input line; for decode,
     a file that cannot be read or a line that could not be decoded
  2  cannot connect (refused, unreachable, timed out, bad address)
  3  handshake refused: the server closed the connection during the handshake
  4  time-out: no answer within --timeout
  5  protocol error: the server sent something unexpected (in the handshake
     too, such as a version that was not offered), or a line longer than
     --max-line, or closed the connection after the handshake
  6  the server answered a request with a RES whose err_code is not 0 (the
     RES is printed; requests goes on with the next line)
  7  TLS failed: the server's certificate was not accepted (another CA,
     expired, another name or address, not the pinned fingerprint), the
     server refused this client's certificate, or the server does not speak
     TLS; a TLS file that cannot be used is a usage error (1)

Examples:
  halvo-client 127.0.0.1:47800 connect
                      prints the agreed version
  halvo-client 127.0.0.1:47800 request ping n=i32:5 tags=str[]:a,b
                      sends ping with an i32 and a str[] parameter
  halvo-client --json [::1]:47800 request time
                      sends time over IPv6 and prints the RES as JSON
  printf 'ping n=i32:1\ntime\n' | halvo-client 127.0.0.1:47800 requests
                      sends two requests, one after the other
  halvo-client 127.0.0.1:47800 requests < lines.json
                      sends the JSON requests of lines.json, whose values
                      carry their kind, (I32), (I64), (STR) or (BIN):
                      {"name": "ping", "params": {"n": "(I32)5"}}
                      {"name": "sum", "params": {"xs": ["(I64)1", "(I64)2"]}}
                      an untagged value (5, "x") reaches the host as no
                      kind: the tool warns and sends it
  halvo-client --count 3 127.0.0.1:47800 listen
                      prints the next three messages from the server
  halvo-client -W 30 127.0.0.1:47800 listen
                      listens until 30 s pass without a message
  halvo-client --raw 127.0.0.1:47800 connect
                      shows the handshake lines as the wire carries them
  halvo-client --tls-ca ca.pem --tls-cert client.pem --tls-key client.key \
      host.example:47800 connect
                      the handshake over TLS, with a client certificate
  halvo-client decode capture.txt
                      prints the message of each line of capture.txt, a
                      capture of the lines of a connection
  echo eyJxaXYiOiIyLjAiLCJ0eXBlIjoiQUxJIn0 | halvo-client --json decode
                      prints {"qiv":"2.0","type":"ALI"}
)";
}

QByteArray versionText()
{
    // Name and version alone, as help2man reads them.
    return QByteArray("halvo-client ") + HALVO_CLIENT_VERSION + "\n";
}
