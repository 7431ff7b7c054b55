// The client side of the soak: REQUESTS requests through one connection, up to WINDOW of them
// unanswered at a time. Every ACK and RES must answer the requests in the order sent, and every
// RES must echo its request's parameters. The host's resident memory is read from /proc at the
// sample point and at the end.
//
//   soak_client PORT REQUESTS WINDOW HOST_PID SAMPLE_AT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "hvclient.h"
#include "hvclientmsg.h"

namespace {

// Connects with retries, then drives one connection from a single thread: run fills the window
// with requests, and once it is full or all are sent, it reads one message at a time and passes it
// to handle. handle matches each ACK and RES against the next expected id, keeps the counts in
// Tally and acknowledges each RES. main prints the counts and turns them into the exit status: 0
// for a clean run with flat memory, 1 for a failed one, 2 for wrong arguments.
constexpr int kConnectRetries = 100;
constexpr int kTimeoutMs = 10000;

struct Options
{
    uint16_t port = 0;
    long requests = 0;
    long window = 0;
    long hostPid = 0;
    long sampleAt = 0;
};

// acks and responses are more than totals: each is also the sequence number of the next answer
// expected, which account turns into an id.
struct Tally
{
    long sent = 0;
    long acks = 0;
    long responses = 0;
    long duplicated = 0;
    long outOfOrder = 0;
    long wrongEcho = 0;
    long residentAtSample = -1;
};

// The kernel writes the value as padded digits followed by a unit; stol skips the padding and
// stops at the unit. A process that has gone has no status file to open, so the loop finds no line
// and the result is -1.
long residentKiB(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Has to mirror the ids that HvClient::sendRequest stamps on a fresh connection: seq 0 gives 1,
// seq 1 gives 3, seq 2 gives 5. The two agree up to seq 1073741823, whose id is 2147483647.
int32_t requestId(long seq)
{
    return int32_t(2 * seq + 1);
}

// The text and bytes a request carries, so that the echo can be checked.
QByteArray textOf(long seq)
{
    return "soak-" + QByteArray::number(qlonglong(seq));
}

// Lowest byte first: seq 258 gives the bytes 2, 1 and six zeros. The zeros also test that binary
// data survives embedded null bytes.
QByteArray bytesOf(long seq)
{
    QByteArray data(8, '\0');
    for (int i = 0; i < 8; ++i)
        data[i] = char((seq >> (8 * i)) & 0xff);
    return data;
}

HvMsg requestOf(long seq)
{
    HvMsg request = HvClientMsg::makeRequest(1, "soak");
    request.setParamI32("i", int32_t(seq));
    // The factor takes the value past 32 bits from seq 2148 on (2148006444), so a 64-bit value cut
    // short on the way would show up in the echo.
    request.setParamI64("l", qint64(seq) * 1000003);
    request.setParamStr("s", textOf(seq));
    request.setParamBin("b", bytesOf(seq));
    return request;
}

// The expected values are computed again from seq, so no copy of the outstanding requests is kept.
// Any change to requestOf has to be made here too.
bool echoes(const HvMsg& response, long seq)
{
    int32_t err = 0;
    const bool same = response.getParamI32("i", &err) == int32_t(seq)
        && response.getParamI64("l", &err) == qint64(seq) * 1000003 && response.getParamStr("s", &err) == textOf(seq)
        && response.getParamBin("b", &err) == bytesOf(seq);
    return same && err == 0;
}

// Checks that `reqId` answers request number *next; a lower one is a duplicate, a higher one means
// some were skipped.
void account(int32_t reqId, long* next, Tally* tally)
{
    // With *next at 3 the expected id is 7. An id of 5 counts as a duplicate and leaves *next at
    // 3, so the real answer can still match.
    if (reqId < requestId(*next)) {
        ++tally->duplicated;
        return;
    }
    if (reqId > requestId(*next))
        ++tally->outOfOrder;
    // Moves on by one even after a gap, so *next stays a count of answers. If id 9 arrives in
    // place of 7, *next becomes 4 and expects 9, and the following id 11 counts as out of order
    // again.
    ++*next;
}

// A false result ends the run. Keep-alives pass without being counted, and a message that is not
// an ACK, a RES or an ALI stops the run.
bool handle(HvClient& client, const HvMsg& msg, const Options& options, Tally* tally)
{
    if (msg.type() == ACK) {
        account(msg.reqId(), &tally->acks, tally);
        return true;
    }
    if (msg.type() != RES)
        return msg.type() == ALI;
    // Taken before account moves the counter on, because the echo belongs to the request being
    // answered now.
    const long seq = tally->responses;
    // The echo is compared just for the expected id; under another id the parameters belong to
    // another request, and that case is already counted by account.
    if (msg.reqId() == requestId(seq) && !echoes(msg, seq))
        ++tally->wrongEcho;
    account(msg.reqId(), &tally->responses, tally);
    // A sample point above the number of requests is not reached, which leaves residentAtSample at
    // -1 and makes the memory check in main fail.
    if (tally->responses == options.sampleAt)
        tally->residentAtSample = residentKiB(options.hostPid);
    return client.sendAck(msg) == HvClientStatus::Ok;
}

// Gives a host that is still starting time to listen: up to 100 attempts with a pause of 100 ms
// after each failed one. A failed handshake also starts over with a new connection, since
// connectTo closes the old one first.
bool connect(HvClient& client, uint16_t port)
{
    for (int attempt = 0; attempt < kConnectRetries; ++attempt) {
        if (client.connectTo("127.0.0.1", port, QByteArray(), kTimeoutMs) == HvClientStatus::Ok
            && client.handshake({ 1 }, nullptr, kTimeoutMs) == HvClientStatus::Ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool run(HvClient& client, const Options& options, Tally* tally)
{
    // The loop ends with the last RES, while main also demands one ACK per request, so the ACKs
    // must all have come in before that RES.
    while (tally->responses < options.requests) {
        // The window counts requests without a RES; an ACK does not free a place. With a window of
        // 4, requests 0 to 3 go out at once, and then one more for each RES counted.
        if (tally->sent < options.requests && tally->sent - tally->responses < options.window) {
            if (client.sendRequest(requestOf(tally->sent)) != HvClientStatus::Ok)
                return false;
            ++tally->sent;
            continue;
        }
        HvMsg msg;
        // The time-out applies to each message, not to the whole run, and a keep-alive from the
        // host starts it afresh.
        if (client.readMsg(&msg, kTimeoutMs) != HvClientStatus::Ok || !handle(client, msg, options, tally))
            return false;
    }
    return true;
}

bool parse(int argc, char** argv, Options* options)
{
    if (argc != 6)
        return false;
    // atoi and atol give 0 for text that does not start with a number, which the checks below
    // refuse for these four values; sampleAt is taken as it comes.
    options->port = uint16_t(std::atoi(argv[1]));
    options->requests = std::atol(argv[2]);
    options->window = std::atol(argv[3]);
    options->hostPid = std::atol(argv[4]);
    options->sampleAt = std::atol(argv[5]);
    return options->port != 0 && options->requests > 0 && options->window > 0 && options->hostPid > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: soak_client PORT REQUESTS WINDOW HOST_PID SAMPLE_AT\n");
        return 2;
    }
    HvClient client;
    if (!connect(client, options.port)) {
        std::fprintf(
            stderr, "soak_client: no connection to port %u: %s\n", options.port, client.errorText().constData());
        return 1;
    }
    // Read after the handshake and before the first request. It is printed for comparison and
    // plays no part in the verdict.
    const long residentAtStart = residentKiB(options.hostPid);
    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    const bool completed = run(client, options, &tally);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long residentAtEnd = residentKiB(options.hostPid);
    client.close();

    const long lost = options.requests - tally.responses;
    std::printf("requests      %ld (window %ld)\n", options.requests, options.window);
    std::printf("time          %.2f s (%.0f requests/s)\n", seconds, double(tally.responses) / seconds);
    std::printf("responses     %ld, ACKs %ld\n", tally.responses, tally.acks);
    std::printf("lost          %ld, duplicated %ld, out of order %ld, wrong echo %ld\n", lost, tally.duplicated,
        tally.outOfOrder, tally.wrongEcho);
    std::printf("host VmRSS    %ld KiB at the start, %ld KiB after %ld responses, %ld KiB at the end\n",
        residentAtStart, tally.residentAtSample, options.sampleAt, residentAtEnd);
    if (!completed)
        std::printf("FAILED: the run stopped early: %s\n", client.errorText().constData());
    const bool clean = completed && lost == 0 && tally.duplicated == 0 && tally.outOfOrder == 0 && tally.wrongEcho == 0
        && tally.acks == options.requests;
    // Multiplying before dividing keeps the 5% in whole numbers: a sample of 10000 KiB allows
    // 10500 at the end. A missing sample (-1) fails the first test.
    const bool memoryFlat = tally.residentAtSample > 0 && residentAtEnd <= tally.residentAtSample * 105 / 100;
    if (!memoryFlat)
        std::printf("FAILED: the host's memory grew by more than 5%% after the sample\n");
    return clean && memoryFlat ? 0 : 1;
}
