#ifndef CLINUMBERS_H
#define CLINUMBERS_H

#include <QByteArray>

#include <cstdint>

// Strict decimal numbers for the command line: an optional sign and digits, nothing else, so
// that a typo is reported instead of being read as 0.
bool parseInt32(const QByteArray& text, int32_t* value);
bool parseInt64(const QByteArray& text, int64_t* value);

// Seconds with an optional fraction ("2", "0.5") as milliseconds, rounded up so that a small
// positive value never becomes 0; false for negative values or more than maxMs.
bool parseSecondsAsMs(const QByteArray& text, int maxMs, int* ms);

#endif
