/*
 * Checks how the library treats the Qt application object, first in a host that already has one
 * and then in a host that has none. QCoreApplication is a single object per process, so both
 * scenarios run through inFreshProcess. Inside, the thread count taken before init is compared
 * with the count after clean-up: it must be unchanged when the host owns the application and one
 * higher when the library made it. The log is then read to confirm which path was taken.
 */
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include "apisandbox.h"
#include "halvo_server.h"
#include "hvtestwait.h"

namespace {

// The library's own threads end with clean-up; only a thread that it started for an
// application object outlives it.
std::ptrdiff_t threadCount()
{
    // Linux lists the threads of the process here, one entry for each, so counting entries counts
    // threads.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
}

// A joined QThread has finished its work but may not have left the process yet; a thread that
// was not stopped never leaves.
constexpr std::chrono::milliseconds kThreadExitMs(5000);

::testing::AssertionResult threadCountSettlesAt(std::ptrdiff_t expected)
{
    if (hvtest::waitUntil([&] { return threadCount() == expected; }, kThreadExitMs))
        return ::testing::AssertionSuccess();
    // The count is read again for the message and may differ from the one last polled.
    return ::testing::AssertionFailure() << threadCount() << " threads, expected " << expected;
}

} // namespace

// ThreadSanitizer starts a thread of its own at a moment of its choosing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadCountIsExact = false;
#else
constexpr bool kThreadCountIsExact = true;
#endif

TEST(ApplicationObject, HostWithItsOwnApplicationKeepsIt)
{
    Sandbox box;
    inFreshProcess([&] {
        // QCoreApplication keeps referring to argc and argv, so both are declared before it and
        // outlive it.
        int argc = 1;
        char name[] = "host";
        char* argv[] = { name, nullptr };
        QCoreApplication app(argc, argv);
        // Counted after app exists, so that a thread Qt may start for it belongs to the baseline.
        const std::ptrdiff_t threadsBefore = threadCount();

        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(QCoreApplication::instance(), &app);
        hvs_cleanup();
        if (kThreadCountIsExact) {
            EXPECT_TRUE(threadCountSettlesAt(threadsBefore));
        }
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(
        containsRun(entries, { "INFO HALVO Server Initialization...", "INFO qApp already exists", "INFO - qApp: OK" }))
        << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO Creating qApp..."), 0);
}

TEST(ApplicationObject, HostWithoutApplicationGetsOneInAThreadOfItsOwn)
{
    Sandbox box;
    inFreshProcess([&] {
        const std::ptrdiff_t threadsBefore = threadCount();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(hvs_init(box.iniPath.c_str()), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "Qt's warnings go to the log";

        const QCoreApplication* app = QCoreApplication::instance();
        ASSERT_NE(app, nullptr);
        // The object belongs to another thread than the one that called init, which is the source
        // of the Qt warning expected in the log below.
        EXPECT_NE(app->thread(), QThread::currentThread());
        EXPECT_TRUE(QCoreApplication::arguments().isEmpty());

        hvs_cleanup();
        EXPECT_EQ(QCoreApplication::instance(), app) << "the application object outlives clean-up";
        if (kThreadCountIsExact) {
            EXPECT_TRUE(threadCountSettlesAt(threadsBefore + 1)) << "only the application object's thread is left";
        }
    });
    const std::vector<std::string> entries = box.logEntries();
    EXPECT_TRUE(
        containsRun(entries, { "INFO HALVO Server Initialization...", "INFO Creating qApp...", "INFO - qApp: OK" }))
        << joinLines(entries);
    EXPECT_TRUE(containsRun(entries,
        { "INFO HALVO Server Initialization Completed",
            "WARNING Qt: WARNING: QApplication was not created in the main() thread." }))
        << "Qt's warning follows the start-up lines\n"
        << joinLines(entries);
    EXPECT_EQ(countOf(entries, "INFO qApp already exists"), 0);
}
