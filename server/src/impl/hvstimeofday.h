#ifndef HVSTIMEOFDAY_H
#define HVSTIMEOFDAY_H

#include <QByteArray>

// The local time of day as "hh:mm:ss.zzz". Cheaper than QDateTime, which re-reads the time
// zone file on every conversion; the local hour and minute are worked out once a second.
QByteArray hvTimeOfDayText();

#endif
