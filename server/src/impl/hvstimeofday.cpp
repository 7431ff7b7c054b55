/*
 * Each call reads the real-time clock and patches a thread-local buffer in place, so the returned
 * pointer stays the same while its text changes.
 */
#include "hvstimeofday.h"

namespace {
void writeTwoDigits(char* at, int value)
{
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}
} // namespace

const char* hvTimeOfDayText()
{
    thread_local HvTimeOfDayText text;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return text.at(now);
}

const char* HvTimeOfDayText::at(const timespec& now)
{
    const int millisecond = static_cast<int>(now.tv_nsec / 1000000);
    // Tested for inequality, so a clock set back is rewritten too; the initial -1 makes the first
    // call fill the whole text.
    if (now.tv_sec != cachedSecond) {
        writeSecond(now.tv_sec);
        writeMillisecond(millisecond);
    } else if (millisecond != cachedMillisecond) {
        writeMillisecond(millisecond);
    }
    return text;
}

void HvTimeOfDayText::writeSecond(time_t second)
{
    tm local {};
    localtime_r(&second, &local);
    writeTwoDigits(text, local.tm_hour);
    text[2] = ':';
    writeTwoDigits(text + 3, local.tm_min);
    text[5] = ':';
    writeTwoDigits(text + 6, local.tm_sec);
    text[8] = '.';
    cachedSecond = second;
}

void HvTimeOfDayText::writeMillisecond(int millisecond)
{
    // 7 ms gives '0' and then "07"; text[12] is never written and stays the terminating zero.
    text[9] = static_cast<char>('0' + millisecond / 100);
    writeTwoDigits(text + 10, millisecond % 100);
    cachedMillisecond = millisecond;
}
