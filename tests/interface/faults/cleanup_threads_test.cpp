// Clean-up while other host threads are inside the library: in calls carried to the worker, in
// hvs_msgin_wait, and reading and building messages. Every scenario runs in forked children (the
// context exists once per process); a child that does not end within its bound counts as stuck.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "halvo_server.h"
#include "hostqueue.h"
#include "hvtestini.h"
#include "hvtestport.h"
#include "hvtesttempdir.h"
#include "wellbehaved.h"

namespace {

using Clock = std::chrono::steady_clock;

const int32_t kVersions[] = { 1 };

constexpr int kRounds = 100;
constexpr std::size_t kParallelChildren = 8;
// A round takes well under a second; clean-up's own bounds (5 s for the threads inside, 5 s for
// the worker to stop) stay inside this one too.
constexpr auto kRoundLimit = std::chrono::seconds(20);

// More than the loopback socket buffers hold, so that a client that reads nothing keeps the
// clean-up's flush going for its whole limit (5 s).
constexpr int kLargeSignalBytes = 22 * 1024 * 1024;
// How far into the clean-up the late calls are made: well inside that flush.
constexpr auto kIntoTheFlush = std::chrono::milliseconds(300);
// "At once", with room for a loaded machine; the flush they must not wait for lasts 5 s.
constexpr double kAtOnceMs = 1500;

enum ChildExit { Done = 0, SetUpFailed = 2, WrongResults = 3, BodyThrew = 4 };

bool initAndStart(const hvtest::TempDir& dir, uint16_t port)
{
    const std::string ini = dir.file("host.ini");
    hvtest::writeIniFile(ini, hvtest::loopbackConfig(port, dir.path()));
    return hvs_init(ini.c_str()) == 0 && hvs_start(1, kVersions) == 0;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- Many rounds of clean-up amid calls from six threads -------------------------------------

// While clean-up runs a call may still give its normal result or already its failure value;
// once clean-up has returned only the failure value is right. Each pass returns its wrong results.
int wrongness(bool afterCleanup, int64_t result, int64_t normal, int64_t failure)
{
    return result == failure || (!afterCleanup && result == normal) ? 0 : 1;
}

int wrongText(bool afterCleanup, const char* result, const char* normal)
{
    return result == nullptr || (!afterCleanup && std::strcmp(result, normal) == 0) ? 0 : 1;
}

// The outgoing message: builders in the caller's thread, then the send (not connected: -1).
int buildAndSend(bool after)
{
    int wrong = wrongness(after, hvs_msgout_create_new_signal(1, "s"), 0, -1);
    wrong += wrongness(after, hvs_msgout_set_param_i32("n", 1), 0, -1);
    wrong += wrongness(after, hvs_msgout_set_param_utf8_string("t", "text", -1), 0, -1);
    wrong += wrongness(after, hvs_msgout_add_array_item_binary("a", "\1\2", 2), 0, -1);
    int32_t id = 7;
    wrong += wrongness(after, hvs_msgout_send(&id), -1, -1);
    wrong += wrongness(after, id, 0, 7);
    return wrong;
}

int queryServer(bool after)
{
    int wrong = wrongness(after, hvs_msgin_count(), 0, 0);
    int32_t version = 7;
    wrong += wrongness(after, hvs_get_connection_state(&version), 0, 0);
    wrong += wrongness(after, version, 0, 7);
    wrong += wrongness(after, hvs_msgout_has_undelivered(), 0, -1);
    wrong += wrongness(after, hvs_start(1, kVersions), 0, -1);
    return wrong;
}

// Nothing ever arrives, so only clean-up ends this wait.
int waitWithoutLimit(bool)
{
    return wrongness(true, hvs_msgin_wait(-1), -1, -1);
}

int waitBriefly(bool after)
{
    return wrongness(after, hvs_msgin_wait(1), 0, -1) + wrongness(after, hvs_msgin_wait(0), 0, -1);
}

// The current incoming message: taken from the empty queue, then read in the caller's thread.
int takeAndRead(bool after)
{
    int wrong = wrongness(after, hvs_msgin_get_next(), -1, -1);
    wrong += wrongness(after, hvs_msgin_type(), 0, 0);
    wrong += wrongText(after, hvs_msgin_command(), "");
    int32_t size = 7;
    int32_t err = 0;
    wrong += wrongText(after, hvs_msgin_get_param_utf8_string("p", &size, &err), "");
    wrong += wrongness(after, size, 0, 0) + wrongness(after, err, -1, -1);
    err = 0;
    wrong += wrongness(after, hvs_msgin_get_array_item_i64("a", 0, &err), 0, 0) + wrongness(after, err, -1, -1);
    hvs_msgin_clear();
    return wrong;
}

// Send and take the next in one call, from the thread that alone uses the two message records.
// A call that clean-up refused leaves both out-parameters as they were; one that ran sends
// nothing (no client) and finds the queue empty.
int sendAndTakeNext(bool after)
{
    int32_t id = 7;
    int32_t next = 7;
    const int32_t result = hvs_msgout_send_get_next(&id, &next);
    int wrong = wrongness(true, result, -1, -1);
    if (hvs_get_last_error() == HVS_ERR_NO_CONTEXT)
        return wrong + (id == 7 ? 0 : 1) + (next == 7 ? 0 : 1);
    return wrong + (after ? 1 : 0) + (next == -1 ? 0 : 1);
}

using Passes = std::vector<std::function<int(bool)>>;

// The message records are used from one thread at a time, as the header asks of a host.
const Passes kMixedPasses = { buildAndSend, queryServer, queryServer, waitWithoutLimit, waitBriefly, takeAndRead };
const Passes kSendGetNextPasses = { sendAndTakeNext, queryServer, queryServer, queryServer, waitBriefly };

// One round: each pass on a thread of its own, without pause, while the main thread cleans up
// after `delay`.
int cleanupAmidCalls(const hvtest::TempDir& dir, std::chrono::microseconds delay, const Passes& passes)
{
    // Port 0: children run side by side, each listening on a port of its own.
    if (!initAndStart(dir, 0))
        return SetUpFailed;
    std::atomic<bool> cleanedUp { false };
    std::atomic<int> wrong { 0 };
    std::atomic<int> running { 0 };
    std::vector<std::thread> threads;
    for (const auto& pass : passes) {
        threads.emplace_back([&, pass] {
            ++running;
            for (;;) {
                const bool after = cleanedUp.load();
                wrong += pass(after);
                if (after)
                    return;
            }
        });
    }
    for (const auto until = Clock::now() + std::chrono::seconds(5);
         running < int(passes.size()) && Clock::now() < until;)
        std::this_thread::yield();
    std::this_thread::sleep_for(delay);
    hvs_cleanup();
    cleanedUp = true;
    for (std::thread& thread : threads)
        thread.join();
    return wrong == 0 ? Done : WrongResults;
}

struct Tally
{
    int done = 0;
    int stuck = 0;
    int crashed = 0;
    int wrong = 0;
    int other = 0;
    std::vector<int> failedRounds;
};

// Runs `rounds` children, kParallelChildren at a time. A child still running after kRoundLimit
// is killed and counts as stuck.
Tally runRounds(int rounds, const std::function<int(const hvtest::TempDir&, int)>& body)
{
    struct Child
    {
        pid_t pid;
        int round;
        Clock::time_point started;
        std::unique_ptr<hvtest::TempDir> dir;
    };
    Tally tally;
    std::vector<Child> children;
    int launched = 0;
    while (launched < rounds || !children.empty()) {
        while (launched < rounds && children.size() < kParallelChildren) {
            auto dir = std::make_unique<hvtest::TempDir>();
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0)
                throw std::runtime_error("fork failed");
            if (pid == 0) {
                int code = BodyThrew;
                try {
                    code = body(*dir, launched);
                } catch (...) {
                }
                std::fflush(nullptr);
                _exit(code);
            }
            children.push_back({ pid, launched++, Clock::now(), std::move(dir) });
        }
        for (auto child = children.begin(); child != children.end();) {
            int status = 0;
            const bool ended = waitpid(child->pid, &status, WNOHANG) == child->pid;
            const bool late = !ended && Clock::now() - child->started > kRoundLimit;
            if (!ended && !late) {
                ++child;
                continue;
            }
            if (late) {
                kill(child->pid, SIGKILL);
                waitpid(child->pid, &status, 0);
                ++tally.stuck;
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == Done) {
                ++tally.done;
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == WrongResults) {
                ++tally.wrong;
            } else if (WIFSIGNALED(status)) {
                ++tally.crashed;
            } else {
                ++tally.other;
            }
            if (late || !WIFEXITED(status) || WEXITSTATUS(status) != Done)
                tally.failedRounds.push_back(child->round);
            child = children.erase(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return tally;
}

// ---- Clean-up while its flush waits for a client that reads nothing ---------------------------

// What the child saw, for the parent to judge.
using Results = std::map<std::string, double>;

void writeResults(const std::string& path, const Results& results)
{
    std::ofstream out(path);
    for (const auto& [name, value] : results)
        out << name << ' ' << value << '\n';
}

Results readResults(const std::string& path)
{
    Results results;
    std::ifstream in(path);
    std::string name;
    double value = 0;
    while (in >> name >> value)
        results[name] = value;
    return results;
}

int cleanupDuringAStalledFlush(const hvtest::TempDir& dir, uint16_t port)
{
    if (!initAndStart(dir, port))
        return SetUpFailed;
    std::unique_ptr<HvClient> client = faults::connectWithRetry(port, faults::kAnswerMs);
    if (!client || !faults::takeNotice(HVS_MSG_LNK))
        return SetUpFailed;
    const std::string payload(kLargeSignalBytes, 'L');
    if (hvs_msgout_create_new_signal(1, "large") != 0
        || hvs_msgout_set_param_utf8_string("s", payload.data(), int32_t(payload.size())) != 0
        || hvs_msgout_send(nullptr) != 0)
        return SetUpFailed;

    Results results;
    // Asleep on an empty queue when clean-up begins; clean-up's stop then queues a BRK.
    std::atomic<int32_t> waited { 1000 };
    std::thread waiter([&] { waited = hvs_msgin_wait(-1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const Clock::time_point cleanupStart = Clock::now();
    Results late;
    std::thread latecomer([&, &results = late] {
        std::this_thread::sleep_until(cleanupStart + kIntoTheFlush);
        const Clock::time_point start = Clock::now();
        results["count"] = hvs_msgin_count();
        results["state"] = hvs_get_connection_state(nullptr);
        results["undelivered"] = hvs_msgout_has_undelivered();
        results["next"] = hvs_msgin_get_next();
        results["wait"] = hvs_msgin_wait(-1);
        results["signal"] = hvs_msgout_create_new_signal(1, "late");
        int32_t id = 7;
        results["send"] = hvs_msgout_send(&id);
        results["send_id"] = id;
        results["late_ms"] = msSince(start);
        results["late_done_ms"] = msSince(cleanupStart);
    });
    hvs_cleanup();
    results["cleanup_ms"] = msSince(cleanupStart);
    latecomer.join();
    waiter.join();
    results.insert(late.begin(), late.end());
    results["waited"] = waited;
    writeResults(dir.file("results"), results);
    return Done;
}

std::string describeExit(int status)
{
    if (WIFEXITED(status))
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended oddly";
}

void expectEveryRoundDone(const Tally& tally)
{
    std::string failed;
    for (int round : tally.failedRounds)
        failed += " " + std::to_string(round);
    std::cout << "[ figures  ] " << kRounds << " rounds: " << tally.done << " done, " << tally.stuck << " stuck, "
              << tally.crashed << " crashed, " << tally.wrong << " with wrong results, " << tally.other << " other"
              << std::endl;
    EXPECT_EQ(kRounds, tally.done) << "failed rounds:" << failed;
    EXPECT_EQ(0, tally.stuck);
    EXPECT_EQ(0, tally.crashed);
    EXPECT_EQ(0, tally.wrong);
}

} // namespace

TEST(CleanupThreads, HostThreadsInsideTheLibraryAllReturnWhenCleanupRuns)
{
    // The clean-up meets the threads at a different point of their calls from round to round.
    const Tally tally = runRounds(kRounds, [](const hvtest::TempDir& dir, int round) {
        return cleanupAmidCalls(dir, std::chrono::microseconds(round % 10 * 150), kMixedPasses);
    });
    expectEveryRoundDone(tally);
}

TEST(CleanupThreads, ARefusedSendGetNextLeavesItsOutParametersAsTheyWere)
{
    const Tally tally = runRounds(kRounds, [](const hvtest::TempDir& dir, int round) {
        return cleanupAmidCalls(dir, std::chrono::microseconds(round % 10 * 150), kSendGetNextPasses);
    });
    expectEveryRoundDone(tally);
}

TEST(CleanupThreads, WhileTheFlushWaitsCallsFailAtOnceAndAWaiterGetsMinusOne)
{
    hvtest::TempDir dir;
    const uint16_t port = hvtest::freeLoopbackPort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = BodyThrew;
        try {
            code = cleanupDuringAStalledFlush(dir, port);
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    bool ended = false;
    for (const auto until = Clock::now() + kRoundLimit; !ended && Clock::now() < until;) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child was stuck and was killed";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == Done) << describeExit(status);

    Results results = readResults(dir.file("results"));
    std::cout << "[ figures  ] clean-up took " << results["cleanup_ms"] << " ms; the late calls took "
              << results["late_ms"] << " ms" << std::endl;
    ASSERT_LT(results["late_done_ms"], results["cleanup_ms"])
        << "the late calls were to be made while the clean-up was still flushing";
    EXPECT_LT(results["late_ms"], kAtOnceMs) << "calls made during clean-up must not wait for it";
    EXPECT_EQ(-1, results["waited"]) << "a waiter gets -1 once clean-up has begun, whatever its stop queued";
    const std::map<std::string, double> failureValues = {
        { "count", 0 },
        { "state", 0 },
        { "undelivered", -1 },
        { "next", -1 },
        { "wait", -1 },
        { "signal", -1 },
        { "send", -1 },
        { "send_id", 7 },
    };
    for (const auto& [name, value] : failureValues) {
        ASSERT_EQ(1u, results.count(name)) << name;
        EXPECT_EQ(value, results[name]) << name;
    }
}
