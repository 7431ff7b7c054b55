#ifndef HVSTIMEOFDAY_H
#define HVSTIMEOFDAY_H

#include <ctime>

// The local time of day as "hh:mm:ss.zzz" for the calling thread, valid until its next call.
// Cheaper than QDateTime, which re-reads the time zone file on every conversion.
const char* hvTimeOfDayText();

// The text of one thread: the bursts of the receive and write paths ask many times within a
// millisecond, so the text is kept for the last millisecond asked about, and the local hour and
// minute for the last second.
class HvTimeOfDayText
{
public:
    const char* at(const timespec& now);

private:
    void writeSecond(time_t second);
    void writeMillisecond(int millisecond);

    time_t cachedSecond = -1;
    int cachedMillisecond = -1;
    char text[13] = {};
};

#endif
