#ifndef HVERRNO_H
#define HVERRNO_H

#include <QByteArray>

#include <cstring>

// The text of a system error code. strerror() may share one buffer between threads; the library's
// workers and the host's threads report errors at the same time.
inline QByteArray hvErrnoText(int error)
{
    char buffer[256];
    // The GNU form, which glibc gives C++: it returns the text, in `buffer` or a static string.
    return QByteArray(strerror_r(error, buffer, sizeof buffer));
}

#endif
