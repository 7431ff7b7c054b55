#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "hvstimeofday.h"

namespace {
// The text worked out afresh, without any cache.
std::string expectedText(const timespec& at)
{
    tm local {};
    localtime_r(&at.tv_sec, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    const long millisecond = at.tv_nsec / 1000000;
    return std::string(text) + "." + std::to_string(millisecond / 100) + std::to_string(millisecond / 10 % 10)
        + std::to_string(millisecond % 10);
}
} // namespace

// One text serves the calls of a thread in turn, so each row is asked for right after the one
// before it: every way the millisecond and the second can change between two calls.
TEST(HvTimeOfDay, TextKeptPerMillisecondFollowsEveryChangeOfTheClock)
{
    constexpr time_t kSecond = 1700000000;
    struct Case
    {
        const char* label;
        timespec at;
    };
    const Case cases[] = {
        { "first call", { kSecond, 5000000 } },
        { "later in the same millisecond", { kSecond, 5999999 } },
        { "next millisecond", { kSecond, 6000000 } },
        { "the same millisecond of the next second", { kSecond + 1, 6000000 } },
        { "the last millisecond of a second", { kSecond + 1, 999999999 } },
        { "the first of the next second", { kSecond + 2, 0 } },
        { "a minute and an hour on, the same millisecond", { kSecond + 3662, 0 } },
        { "the clock stepped back", { kSecond, 6000000 } },
        { "a millisecond of three digits", { kSecond, 123456789 } },
    };
    HvTimeOfDayText text;
    for (const Case& c : cases) {
        EXPECT_EQ(text.at(c.at), expectedText(c.at)) << c.label;
    }
}

TEST(HvTimeOfDay, ThreadTextIsTheTimeOfDayNow)
{
    timespec before {};
    clock_gettime(CLOCK_REALTIME, &before);
    const std::string text = hvTimeOfDayText();
    timespec after {};
    clock_gettime(CLOCK_REALTIME, &after);
    const std::string first = expectedText(before);
    const std::string last = expectedText(after);
    // Past midnight between the two readings the order of the texts says nothing.
    if (first <= last) {
        EXPECT_GE(text, first);
        EXPECT_LE(text, last);
    }
}
