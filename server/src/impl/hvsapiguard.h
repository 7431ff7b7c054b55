#ifndef HVSAPIGUARD_H
#define HVSAPIGUARD_H

#include <QByteArray>

#include <cstdint>

class HvServerGlobalExternal;

// Nothing thrown inside the library (an allocation failure, say) may cross the C interface.
template <typename R, typename F>
R hvsGuarded(R failure, F&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void hvsGuarded(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

// The bridge of the process-wide context, created on first use; null when there is none.
HvServerGlobalExternal* hvsExternal();

// A parameter name is taken up to its first NUL byte; null stands for the empty name.
inline QByteArray hvsParamName(const char* name)
{
    return name ? QByteArray(name) : QByteArray();
}

inline void hvsSetFailure(int32_t* err, int32_t* size = nullptr)
{
    if (err)
        *err = -1;
    if (size)
        *size = 0;
}

#endif
