/*
 * A one-entry cache per thread: the names a, b, a in turn miss each time.
 */
#include "hvrecentname.h"

#include <cstring>

QByteArray hvRecentName(const char* bytes, qsizetype size)
{
    thread_local QByteArray lastName;
    if (size == 0) {
        return QByteArray(bytes, 0);
    }
    // Sizes are compared first, so memcmp stays within both buffers.
    if (lastName.size() == size && std::memcmp(lastName.constData(), bytes, static_cast<std::size_t>(size)) == 0) {
        return lastName;
    }
    lastName = QByteArray(bytes, static_cast<int>(size));
    return lastName;
}
