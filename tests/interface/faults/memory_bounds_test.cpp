// What a hostile client can make the server hold is bounded: answers that the client does not
// read stop the server reading from it, and a line that the process cannot hold ends only that
// connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvclientmsg.h"
#include "hvdeadline.h"
#include "hvtestlog.h"
#include "hvtestwait.h"
#include "procstats.h"
#include "tlsclient.h"
#include "tlsmaterials.h"
#include "tlsserved.h"
#include "wellbehaved.h"
#include "wirefixture.h"
#include "wirereader.h"

namespace {

constexpr int kAnswerBytes = 16 * 1024;
// The requests, and far more their answers, are more than the bounds and every socket buffer on
// the way hold.
constexpr int kRequests = 10000;
constexpr int kRequestPaddingBytes = 2048;
constexpr int kManyRequests = 100000;
constexpr int kFloodMs = 60000;
constexpr qint64 kSmallUnsentBound = 1024 * 1024;
// Small, so that however slowly the host answers, the server cannot take in every request before
// the answers pile up.
constexpr qint64 kSmallQueuedBound = 1024 * 1024;
constexpr qint64 kDefaultBound = 64 * 1024 * 1024;
// Loopback socket buffers of both ends, which hold answers beyond the server's own bound.
constexpr long kSocketBuffersBytes = 16 * 1024 * 1024;
constexpr auto kSettle = std::chrono::milliseconds(1500);
// The backlog's limit is 12 s, noticed at the first supervision tick after it.
constexpr auto kEarliestDrop = std::chrono::milliseconds(11500);
// The backlog passes the bound only once the host has answered enough, much later on a slow
// machine; the answer that passes it is the last one accepted, and the drop follows by the limit,
// a tick and room for a loaded machine.
constexpr auto kLatestDropAfterLastAnswer = std::chrono::milliseconds(20000);
constexpr int kLatestDropMs = 90000;
// The BRK notice queues behind every request read before the drop, up to the queue's bound, and
// the host refuses them one by one first.
constexpr auto kHostStalled = std::chrono::milliseconds(faults::kAnswerMs);
constexpr int kLatestNoticeMs = 90000;

// The host: answers every request with kAnswerBytes, from a thread of its own, until stopped,
// and counts the answers accepted and refused. The first BRK notice is kept for the test.
class EchoHost
{
public:
    EchoHost()
        : hostThread([this] { run(); })
    {
    }
    ~EchoHost() { stop(); }

    void stop()
    {
        stopping = true;
        if (hostThread.joinable())
            hostThread.join();
    }
    int answered() const { return answeredCount; }
    int refused() const { return refusedCount; }
    // The first BRK notice's code, text and reason, once there is one.
    bool broken() const { return brokenSeen; }
    int32_t breakCode() const { return firstBreakCode; }
    std::string breakText() const { return firstBreakText; }
    std::string breakReason() const { return firstBreakReason; }

private:
    void run()
    {
        const std::string answer(kAnswerBytes, 'a');
        while (!stopping) {
            if (hvs_msgin_wait(50) <= 0 || hvs_msgin_get_next() != 0)
                continue;
            if (hvs_msgin_type() == HVS_MSG_BRK && !brokenSeen) {
                firstBreakCode = hvs_msgin_error_code();
                const char* text = hvs_msgin_error_text();
                firstBreakText = text ? text : "";
                int32_t size = 0;
                int32_t err = 0;
                const char* reason = hvs_msgin_get_param_utf8_string("reason", &size, &err);
                firstBreakReason = err == 0 && reason ? std::string(reason, size_t(size)) : "";
                brokenSeen = true;
            }
            if (hvs_msgin_type() != HVS_MSG_REQ)
                continue;
            hvs_msgout_create_new_response(0, "");
            hvs_msgout_set_param_utf8_string("pad", answer.data(), int32_t(answer.size()));
            if (hvs_msgout_send(nullptr) == 0)
                ++answeredCount;
            else
                ++refusedCount;
        }
    }

    std::atomic<bool> stopping { false };
    std::atomic<int> answeredCount { 0 };
    std::atomic<int> refusedCount { 0 };
    std::atomic<bool> brokenSeen { false };
    int32_t firstBreakCode = 0;
    std::string firstBreakText;
    std::string firstBreakReason;
    std::thread hostThread;
};

class OutputBoundTest : public ::testing::Test
{
protected:
    void start(qint64 unsentBound, qint64 queuedBound, int requests = kRequests)
    {
        WireHostOptions options;
        options.extraKeys = { { "network/max_unsent_bytes", QByteArray::number(unsentBound) },
            { "network/max_queued_bytes", QByteArray::number(queuedBound) } };
        host = std::make_unique<WireHost>(options);
        ASSERT_TRUE(host->running());
        client = faults::connectWithRetry(host->port(), faults::kAnswerMs);
        ASSERT_TRUE(client);
        ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));
        client->setWriteTimeoutMs(kFloodMs);
        echo = std::make_unique<EchoHost>();
        writer = std::thread([this, requests] {
            const QByteArray padding(kRequestPaddingBytes, 'r');
            for (int i = 0; i < requests; ++i) {
                HvMsg request = HvClientMsg::makeRequest(1, "flood");
                request.setParamStr("pad", padding);
                if (client->sendRequest(request) != HvClientStatus::Ok)
                    return;
                ++written;
            }
        });
    }

    // Waits until the host stops seeing requests: the server no longer reads.
    int settledRequests()
    {
        const auto seen = [this] { return echo->answered() + echo->refused(); };
        int before = -1;
        for (int round = 0; round < 20 && seen() != before; ++round) {
            before = seen();
            std::this_thread::sleep_for(kSettle);
        }
        return seen();
    }

    void TearDown() override
    {
        if (writer.joinable()) {
            // After a failure the writer may still be blocked in a write.
            ::shutdown(client->descriptor(), SHUT_RDWR);
            writer.join();
        }
        if (echo)
            echo->stop();
    }

    std::unique_ptr<WireHost> host;
    std::unique_ptr<HvClient> client;
    std::unique_ptr<EchoHost> echo;
    std::thread writer;
    std::atomic<int> written { 0 };
};

} // namespace

// Reads what the server sends until every request is acknowledged and every answer that the host
// had accepted has arrived; false on a time-out or when the connection ends first.
bool readEverything(int fd, const EchoHost& echo, int* acks, int* responses)
{
    const auto take = [&](const HvMsg& msg) {
        *acks += msg.type() == ACK;
        *responses += msg.type() == RES;
    };
    const auto done = [&] {
        return *acks == kRequests && echo.answered() + echo.refused() == kRequests && *responses == echo.answered();
    };
    return faults::readMessagesUntil(fd, kFloodMs, take, done) == faults::WireReadEnd::Done;
}

TEST_F(OutputBoundTest, ClientThatReadsLateIsHeldBackAndGetsEverythingAccepted)
{
    start(kSmallUnsentBound, kSmallQueuedBound);
    const int seen = settledRequests();
    EXPECT_LT(seen, kRequests) << "the server should have stopped reading";
    EXPECT_LT(written.load(), kRequests) << "TCP should have pushed back on the client";
    EXPECT_LE(long(echo->answered()) * kAnswerBytes, kSmallUnsentBound + kSocketBuffersBytes + kAnswerBytes);
    EXPECT_GT(echo->refused(), 0) << "answers past the bound should have been refused";
    EXPECT_TRUE(host->waitForLog("WARNING Client does not read: ", faults::kAnswerMs));

    int acks = 0;
    int responses = 0;
    EXPECT_TRUE(readEverything(client->descriptor(), *echo, &acks, &responses));
    writer.join();
    EXPECT_EQ(kRequests, written.load());
    EXPECT_EQ(kRequests, acks);
    EXPECT_EQ(echo->answered(), responses) << "an accepted answer was lost";
    EXPECT_FALSE(echo->broken());
}

TEST_F(OutputBoundTest, ClientThatNeverReadsIsDroppedWithTheWriteFailureNotice)
{
    const long residentBefore = faults::residentKiB();
    const auto started = std::chrono::steady_clock::now();
    // Enough that the client is still writing when the backlog passes the bound: it is never silent.
    start(kDefaultBound, kDefaultBound, kManyRequests);
    long residentPeak = faults::residentKiB();

    // Waits while the host's answers are accepted, and then for the drop that must follow.
    const auto sinceLastChange = [](int count, int* seen, std::chrono::steady_clock::time_point* changed) {
        if (count != *seen) {
            *seen = count;
            *changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - *changed;
    };
    int answered = -1;
    auto lastAnswer = std::chrono::steady_clock::now();
    hvtest::waitUntil(
        [&] {
            residentPeak = std::max(residentPeak, faults::residentKiB());
            return hvs_get_connection_state(nullptr) == 0
                || sinceLastChange(echo->answered(), &answered, &lastAnswer) > kLatestDropAfterLastAnswer;
        },
        std::chrono::milliseconds(kLatestDropMs));
    ASSERT_EQ(0, hvs_get_connection_state(nullptr)) << "the link of a client that never reads was not dropped";
    const auto dropped = std::chrono::steady_clock::now() - started;
    int refused = -1;
    auto lastRefusal = std::chrono::steady_clock::now();
    hvtest::waitUntil(
        [&] { return echo->broken() || sinceLastChange(echo->refused(), &refused, &lastRefusal) > kHostStalled; },
        std::chrono::milliseconds(kLatestNoticeMs));
    ASSERT_TRUE(echo->broken()) << "no BRK notice behind the " << echo->refused() << " requests refused";
    std::cout << "[ figures  ] non-reading client: " << echo->answered() << " answers accepted, VmRSS "
              << residentBefore << " KiB before, peak " << residentPeak << " KiB; dropped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(dropped).count() << " ms after the flood began"
              << std::endl;
    EXPECT_EQ(HVS_BRK_SEND_FAILED, echo->breakCode());
    EXPECT_EQ("Client does not read: output backlog not drained", echo->breakText());
    EXPECT_EQ("Client does not read: more than " + std::to_string(kDefaultBound)
            + " bytes unsent (network/max_unsent_bytes) for 12000 ms",
        echo->breakReason());
    EXPECT_GE(dropped, kEarliestDrop);
    if (faults::kResidentMemoryIsMeaningful) {
        // The two bounds, the answers in the backlog and the requests in the queue.
        EXPECT_LE(residentPeak - residentBefore, 2 * (kDefaultBound + kDefaultBound) / 1024);
    }
    // The writer may still be blocked in a write.
    ::shutdown(client->descriptor(), SHUT_RDWR);
    writer.join();
    echo->stop();
    EXPECT_TRUE(faults::serveWellBehavedClient(host->port()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HV_ADDRESS_SPACE_LIMIT_WORKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HV_ADDRESS_SPACE_LIMIT_WORKS 0
#endif
#endif
#ifndef HV_ADDRESS_SPACE_LIMIT_WORKS
#define HV_ADDRESS_SPACE_LIMIT_WORKS 1
#endif

namespace {

constexpr qint64 kLargestLineLimit = 1024 * 1024 * 1024;
// Room for the process as it runs, but not for a line buffer of the configured size.
constexpr long kAddressSpaceHeadroomBytes = 384L * 1024 * 1024;
constexpr int kChunkBytes = 1024 * 1024;
constexpr int kMaxChunks = 1000;

long virtualMemoryBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7)) * 1024;
    }
    return -1;
}

} // namespace

// A line the process cannot hold in memory ends its connection, not the process.
TEST(AllocationFailure, LineBeyondTheMemoryAtHandDropsTheConnection)
{
    if (!HV_ADDRESS_SPACE_LIMIT_WORKS)
        GTEST_SKIP() << "sanitizers reserve more address space than any limit would leave";
    WireHostOptions options;
    options.extraKeys = { { "network/max_line_size", QByteArray::number(kLargestLineLimit) } };
    WireHost host(options);
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));

    const long used = virtualMemoryBytes();
    ASSERT_GT(used, 0);
    const rlimit limit { rlim_t(used + kAddressSpaceHeadroomBytes), RLIM_INFINITY };
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &limit));

    const QByteArray chunk(kChunkBytes, 'A');
    int chunks = 0;
    while (chunks < kMaxChunks && client->writeRaw(chunk) == HvClientStatus::Ok)
        ++chunks;
    EXPECT_LT(chunks, kMaxChunks) << "the connection should have ended";

    const rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &unlimited));
    EXPECT_TRUE(faults::takeNotice(HVS_MSG_BRK, HVS_BRK_RECEIVE_FAILED));
    EXPECT_TRUE(host.waitForLog("ERROR Out of memory while reading", faults::kAnswerMs));
    EXPECT_TRUE(faults::serveWellBehavedClient(host.port()));
}

namespace {

// Small enough that the server takes each one well within the 12 s silence limit on a slow
// machine, before the keep-alive behind it resets the limit.
constexpr int kNewlineChunkBytes = 256 * 1024;
// 12 MiB. Under AddressSanitizer, where resident memory is not measured and the server's work on
// each line is several times slower, 4 MiB still make runs of thousands.
constexpr int kNewlineChunks = faults::kResidentMemoryIsMeaningful ? 48 : 16;
constexpr long kNewlines = long(kNewlineChunks) * kNewlineChunkBytes;
// A write waits for the server to take the chunks before it, longer on a slow machine than the
// client's default write time-out.
constexpr int kNewlineWriteMs = 20000;
// The last write returns with megabytes still in the socket buffers: the count goes on growing
// while the server works through them, and a count that stands still this long has stopped.
constexpr auto kCountStalled = std::chrono::milliseconds(faults::kAnswerMs);
constexpr int kCountingMs = 45000;
constexpr auto kCountPoll = std::chrono::milliseconds(100);
const QByteArray kWaitingEntry = "Incoming message is not full - waiting";

long logBytesIn(const std::string& directory)
{
    long bytes = 0;
    for (const std::string& file : hvtest::logFilesIn(directory))
        bytes += long(std::ifstream(file, std::ios::binary | std::ios::ate).tellg());
    return bytes;
}

// The log's waiting entries: one for a single empty line, one "(N times)" for a run of them.
struct WaitingEntries
{
    int entries = 0;
    int runs = 0;
    long lines = 0;
};

WaitingEntries waitingEntriesIn(const WireHost& host)
{
    WaitingEntries found;
    for (const QByteArray& line : host.logLines()) {
        const int at = line.indexOf(kWaitingEntry);
        if (at < 0)
            continue;
        ++found.entries;
        const QByteArray rest = line.mid(at + kWaitingEntry.size());
        if (rest.startsWith(" (") && rest.endsWith(" times)")) {
            ++found.runs;
            found.lines += rest.mid(2, rest.size() - 9).toLong();
        } else {
            ++found.lines;
        }
    }
    return found;
}

// Polls the log until its waiting entries count at least `lines` empty lines, for as long as the
// count grows.
::testing::AssertionResult waitUntilCounted(const WireHost& host, long lines)
{
    const HvDeadline deadline(kCountingMs);
    long counted = -1;
    auto grew = std::chrono::steady_clock::now();
    for (;;) {
        const long now = waitingEntriesIn(host).lines;
        if (now >= lines)
            return ::testing::AssertionSuccess();
        if (now > counted) {
            counted = now;
            grew = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - grew > kCountStalled || deadline.expired()) {
            return ::testing::AssertionFailure() << counted << " of " << lines << " empty lines counted in the log";
        }
        std::this_thread::sleep_for(kCountPoll);
    }
}

} // namespace

// Every empty line still counts, but a run of them in one read makes one log entry.
TEST(NewlineFlood, EmptyLinesAreLoggedByTheRunAndMemoryStaysFlat)
{
    WireHost host;
    ASSERT_TRUE(host.running());
    std::unique_ptr<HvClient> client = faults::connectWithRetry(host.port(), faults::kAnswerMs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(faults::takeNotice(HVS_MSG_LNK));
    client->setWriteTimeoutMs(kNewlineWriteMs);

    const long residentBefore = faults::residentKiB();
    long residentPeak = residentBefore;
    const auto started = std::chrono::steady_clock::now();
    const QByteArray newlines(kNewlineChunkBytes, '\n');
    for (int chunk = 0; chunk < kNewlineChunks; ++chunk) {
        ASSERT_EQ(HvClientStatus::Ok, client->writeRaw(newlines)) << client->errorText().constData();
        // Empty lines are no messages: on a slow machine the flood would outlast the 12 s limit.
        ASSERT_EQ(HvClientStatus::Ok, client->sendAlive());
        residentPeak = std::max(residentPeak, faults::residentKiB());
    }
    ASSERT_TRUE(waitUntilCounted(host, kNewlines));
    ASSERT_TRUE(faults::probe(*client));
    const auto took = std::chrono::steady_clock::now() - started;
    residentPeak = std::max(residentPeak, faults::residentKiB());

    const WaitingEntries waiting = waitingEntriesIn(host);
    std::cout << "[ figures  ] " << kNewlines / (1024 * 1024) << " MiB of newlines in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << waiting.entries
              << " waiting entries, log " << logBytesIn(host.directory()) / 1024 << " KiB, VmRSS " << residentBefore
              << " KiB before, peak " << residentPeak << " KiB" << std::endl;
    EXPECT_GT(waiting.runs, 0);
    EXPECT_LT(waiting.entries, kNewlines / 100);
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentPeak - residentBefore, 64 * 1024);
    }
}

// Each failed TLS handshake frees its session: a thousand of them, half plaintext and half
// without the client certificate the CA requires, leave memory and descriptors where they were.
TEST(FailedTlsHandshakes, MemoryAndDescriptorsStayFlatOverAThousand)
{
    constexpr int kWarmUp = 100;
    constexpr int kFailures = 1000;
    constexpr long kGrowthKiB = 2048;
    tlstest::TlsMaterials materials;
    ASSERT_TRUE(materials.ready()) << "the openssl command could not make the certificates";
    WireHostOptions options;
    options.extraKeys = tlstest::serverKeys(materials);
    WireHost host(options);
    ASSERT_TRUE(host.running());
    const auto failOnce = [&](int i) {
        std::unique_ptr<tlstest::TlsClient> client = tlstest::TlsClient::open(host.port());
        if (!client)
            return false;
        std::string error;
        if (i % 2 == 0)
            client->writeRaw("qiv_YQ\n");
        else
            client->startTls(materials.pem("ca"), tlstest::TlsIdentity(), &error);
        return client->waitClosed(faults::kAnswerMs);
    };
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_TRUE(failOnce(i)) << "warm-up " << i;
    const long residentBefore = faults::residentKiB();
    const int descriptorsBefore = faults::openDescriptorCount();
    int dropped = 0;
    for (int i = 0; i < kFailures; ++i)
        dropped += failOnce(i) ? 1 : 0;
    EXPECT_EQ(kFailures, dropped);
    EXPECT_TRUE(hvtest::waitUntil([&] { return faults::openDescriptorCount() <= descriptorsBefore; },
        std::chrono::milliseconds(faults::kAnswerMs)))
        << faults::openDescriptorCount() << " descriptors, " << descriptorsBefore << " before";
    const long residentAfter = faults::residentKiB();
    std::cout << "[ figures  ] " << kFailures << " failed TLS handshakes: VmRSS " << residentBefore << " KiB before, "
              << residentAfter << " KiB after" << std::endl;
    if (faults::kResidentMemoryIsMeaningful) {
        EXPECT_LE(residentAfter - residentBefore, kGrowthKiB);
    }
    EXPECT_EQ(kWarmUp + kFailures, hvs_get_counter(HVS_COUNTER_HANDSHAKES_FAILED));
    EXPECT_TRUE(host.queueStaysEmpty(200));
    EXPECT_TRUE(tlstest::servesTlsClient(host, materials));
}
