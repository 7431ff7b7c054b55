/*
 * Checks how one log statement becomes text, with no worker installed: entries then go to stderr
 * behind a fixed prefix, so the tests capture stderr and compare it with the expected lines. An
 * entry is written when its temporary is destroyed at the end of the statement, a grouped one when
 * its group is destroyed. The level threshold outlives the test that sets it, so that test must
 * put it back.
 */
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "hvlog.h"

// Names that some platform headers and build set-ups define as macros; the log calls below must
// mean the same with them defined.
#define ERROR 0
#define DEBUG 1

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
const std::string kNoLogger = "LOGGER NOT INITIALIZED: ";
}

TEST(HvLogLevel, ValuesAndTexts)
{
    struct Case
    {
        HvLogLevel level;
        int value;
        const char* text;
    };
    const Case cases[] = {
        { HvLogLevel::Trace, 0, "TRACE" },
        { HvLogLevel::Debug, 1, "DEBUG" },
        { HvLogLevel::Info, 2, "INFO" },
        { HvLogLevel::Warning, 3, "WARNING" },
        { HvLogLevel::Error, 4, "ERROR" },
        { HvLogLevel::Fatal, 5, "FATAL" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.level), c.value) << c.text;
        EXPECT_STREQ(hvLogLevelText(c.level), c.text);
    }
}

TEST(HvLogEntry, WithoutWorkerEveryLevelGoesToStderrAndOnlyFatalNamesItsSource)
{
    CaptureStderr();
    HV_LOG(TRACE, "Sample::run") << "t";
    HV_LOG(DEBUG, "Sample::run") << "d";
    HV_LOG(INFO, "Sample::run") << "i";
    HV_LOG(WARNING, "Sample::run") << "w";
    HV_LOG(ERROR, "Sample::run") << "e";
    // Must stay directly above the FATAL call: the expected text holds that call's line number,
    // taken here as this line plus one.
    const int fatalLine = __LINE__ + 1;
    HV_LOG(FATAL, "Sample::run") << "f";
    const std::string expected = kNoLogger + "TRACE t\n" + kNoLogger + "DEBUG d\n" + kNoLogger + "INFO i\n" + kNoLogger
        + "WARNING w\n" + kNoLogger + "ERROR e\n" + kNoLogger + "FATAL f [" + __FILE__ + ":" + std::to_string(fatalLine)
        + " Sample::run]\n";
    EXPECT_EQ(GetCapturedStderr(), expected);
}

TEST(HvLogEntry, StreamsIntegersInDecimalAndStringsAsBytes)
{
    CaptureStderr();
    // The size of 6 keeps the zero byte inside "raw\0x ", where a plain C string would end after
    // "raw". The null pointer must come out as "(null)", and the uint8_t as the number 200, not as
    // a character.
    HV_LOG(INFO, "Sample::run") << "lit " << std::string("std ") << QByteArray("raw\0x ", 6)
                                << QString::fromUtf8("gr\xc3\xbc\xc3\x9f ") << static_cast<const char*>(nullptr) << " "
                                << -1 << " " << 4294967295u << " " << std::numeric_limits<int64_t>::min() << " "
                                << std::numeric_limits<uint64_t>::max() << " " << static_cast<short>(-7) << " "
                                << static_cast<uint8_t>(200) << " " << 0L;
    const char expected[] = "lit std raw\0x gr\xc3\xbc\xc3\x9f (null) -1 4294967295 "
                            "-9223372036854775808 18446744073709551615 -7 200 0";
    // Built with an explicit size because the text holds a zero byte; the subtracted one is the
    // array's own terminator.
    const std::string message(expected, sizeof expected - 1);
    EXPECT_EQ(GetCapturedStderr(), kNoLogger + "INFO " + message + "\n");
}

TEST(HvLogEntry, EmptyMessageKeepsTheSpaceAfterTheLevel)
{
    CaptureStderr();
    HV_LOG(INFO, "Sample::run");
    EXPECT_EQ(GetCapturedStderr(), kNoLogger + "INFO \n");
}

TEST(HvLogEntry, MacroIsOneStatementInUnbracedIfElse)
{
    // Both branches run: a macro that expanded to more than one statement, or to an open `if`,
    // would fail to compile here or take the `else` for itself.
    for (const bool condition : { true, false }) {
        CaptureStderr();
        if (condition)
            HV_LOG(INFO, "Sample::run") << "then";
        else
            HV_LOG(INFO, "Sample::run") << "else";
        EXPECT_EQ(GetCapturedStderr(), kNoLogger + (condition ? "INFO then\n" : "INFO else\n"));
    }
}

TEST(HvLogEntry, ThresholdLeavesOutLowerLevelsWithoutEvaluatingTheirValues)
{
    struct Case
    {
        HvLogLevel threshold;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        { HvLogLevel::Trace, { "TRACE t", "INFO i", "WARNING w", "ERROR e", "FATAL f" } },
        { HvLogLevel::Info, { "INFO i", "WARNING w", "ERROR e", "FATAL f" } },
        { HvLogLevel::Warning, { "WARNING w", "ERROR e", "FATAL f" } },
        { HvLogLevel::Error, { "ERROR e", "FATAL f" } },
    };
    for (const Case& c : cases) {
        int evaluated = 0;
        // Counts how often a streamed value is really computed. With the threshold at Warning only
        // w, e and f may be, so the count must be 3.
        const auto counted = [&evaluated](const char* text) {
            ++evaluated;
            return text;
        };
        hvSetLogThreshold(c.threshold);
        CaptureStderr();
        HV_LOG(TRACE, "Sample::run") << counted("t");
        HV_LOG(INFO, "Sample::run") << counted("i");
        HV_LOG(WARNING, "Sample::run") << counted("w");
        HV_LOG(ERROR, "Sample::run") << counted("e");
        HV_LOG(FATAL, "") << counted("f");
        // The FATAL line is expected only up to the colon after the file name, so its line number
        // is not compared. This works because FATAL is logged last: the captured text is cut to
        // the length of the expected text, which can then end in the middle of that line.
        std::string expected;
        for (const std::string& line : c.written)
            expected += kNoLogger + line + (line[0] == 'F' ? " [" __FILE__ ":" : "\n");
        const std::string captured = GetCapturedStderr();
        EXPECT_EQ(captured.substr(0, expected.size()), expected) << hvLogLevelText(c.threshold);
        EXPECT_EQ(evaluated, int(c.written.size())) << hvLogLevelText(c.threshold);
    }
    // The last case leaves the threshold at Error, which would silence the INFO and WARNING
    // entries of later tests.
    hvSetLogThreshold(HvLogLevel::Trace);
}

// An entry's text starts in a fixed room and moves to the heap once it outgrows it, and a group's
// entries are packed the same way: every byte must survive the move, wherever it falls.
TEST(HvLogEntry, TextsAroundTheInlineRoomKeepEveryByteAloneAndInAGroup)
{
    struct Case
    {
        const char* label;
        std::size_t length;
        std::size_t partLength;
    };
    // "INFO " takes 5 bytes of the room too, so 250 letters make 255 bytes and 252 make 257. With
    // parts of 100 the text holds 205 bytes after two parts and 305 after the third, so that part
    // is the one that crosses.
    const Case cases[] = {
        { "fits the room with its level", 250, 250 },
        { "one byte past the room", 252, 252 },
        { "crosses the room in the middle of a part", 400, 100 },
        { "many times the room, in small parts", 5000, 7 },
        { "many times the room at once", 5000, 5000 },
    };
    for (const Case& c : cases) {
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i) {
            // Running through the alphabet makes a lost, doubled or shifted byte show up in the
            // comparison, which a single repeated letter would hide.
            message.push_back(static_cast<char>('a' + i % 26));
        }
        // The entry is bound by reference and stays the caller's temporary, so it is written only
        // when the calling statement ends, after all parts are in. substr shortens the last part:
        // 5000 bytes in parts of 7 end with one of 2.
        const auto logInParts = [&message, &c](HvLogEntry&& entry) {
            for (std::size_t at = 0; at < message.size(); at += c.partLength) {
                entry << message.substr(at, c.partLength);
            }
        };
        CaptureStderr();
        logInParts(HvLogEntry(HvLogLevel::Info, __FILE__, __LINE__, "Sample::run"));
        EXPECT_EQ(GetCapturedStderr(), kNoLogger + "INFO " + message + "\n") << c.label;

        CaptureStderr();
        {
            // The inner block ends the group, and so writes it, before the captured text is read.
            // The long entry sits between two short ones so that damage to its neighbours shows as
            // well.
            HvLogGroup group;
            HV_LOG_IN(group, INFO, "Sample::run") << "first";
            logInParts(HvLogEntry(group, HvLogLevel::Warning, __FILE__, __LINE__, "Sample::run"));
            HV_LOG_IN(group, INFO, "Sample::run") << "last";
        }
        EXPECT_EQ(GetCapturedStderr(),
            kNoLogger + "INFO first\n" + kNoLogger + "WARNING " + message + "\n" + kNoLogger + "INFO last\n")
            << c.label;
    }
}

TEST(HvLogEntry, GroupWritesNothingUntilItEndsAndNothingWhenEmpty)
{
    CaptureStderr();
    {
        HvLogGroup empty;
    }
    {
        HvLogGroup group;
        HV_LOG_IN(group, INFO, "Sample::run") << "grouped";
        // Logged after the grouped entry but expected before it, which shows that the group holds
        // its text back until its block ends.
        HV_LOG(INFO, "Sample::run") << "alone";
    }
    EXPECT_EQ(GetCapturedStderr(), kNoLogger + "INFO alone\n" + kNoLogger + "INFO grouped\n");
}
