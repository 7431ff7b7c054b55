#include "hvstimeofday.h"

#include <cstdio>
#include <ctime>

QByteArray hvTimeOfDayText()
{
    struct CachedSecond
    {
        time_t second = -1;
        char text[9] = {};
    };
    thread_local CachedSecond cached;

    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.second) {
        tm local {};
        localtime_r(&now.tv_sec, &local);
        std::snprintf(cached.text, sizeof cached.text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        cached.second = now.tv_sec;
    }
    char text[13];
    std::snprintf(text, sizeof text, "%s.%03d", cached.text, static_cast<int>(now.tv_nsec / 1000000));
    return QByteArray(text, 12);
}
