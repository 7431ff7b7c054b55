#ifndef HVSAPIGUARD_H
#define HVSAPIGUARD_H

#include <QByteArray>

#include <cstdint>

#include "halvo_server.h"
#include "hvsglobal.h"

// The reason of the calling thread's last exported call (0: it succeeded). The guard sets it as a
// call begins; the paths that fail write their reason over it.
inline thread_local int32_t hvsLastError = 0;

inline void hvsSetError(int32_t code) noexcept
{
    hvsLastError = code;
}

// One exported call from a host thread, counted for clean-up, which waits for the calls inside
// before it deletes what they use and lets no new one in.
class HvsApiCall
{
public:
    HvsApiCall() noexcept
        : admitted(HvCallGate::enter())
    {
    }
    ~HvsApiCall()
    {
        if (admitted) {
            HvCallGate::leave();
        }
    }
    HvsApiCall(const HvsApiCall&) = delete;
    HvsApiCall& operator=(const HvsApiCall&) = delete;

    // The bridge of the process-wide context, created on first use (with `logDir` and
    // `logOptions`); null when there is none or clean-up has begun. Valid while this object lives.
    HvServerGlobalExternal* external(const char* logDir = nullptr, const HvLogOptions* logOptions = nullptr) const
    {
        // A call that is not admitted must not even read the bridge: clean-up may be writing it.
        HvServerGlobalExternal* bridge = admitted ? HvServerGlobalHolder::getExternal(logDir, logOptions) : nullptr;
        hvsSetError(bridge != nullptr ? 0 : HVS_ERR_NO_CONTEXT);
        return bridge;
    }

private:
    const bool admitted;
};

// Runs `body` with the bridge (possibly null) inside one counted call. Nothing thrown inside the
// library (an allocation failure, say) may cross the C interface.
template <typename R, typename F> R hvsGuarded(R failure, F&& body) noexcept
{
    try {
        HvsApiCall call;
        return body(call.external());
    } catch (...) {
        hvsSetError(HVS_ERR_GENERIC);
        return failure;
    }
}

template <typename F> void hvsGuarded(F&& body) noexcept
{
    try {
        HvsApiCall call;
        body(call.external());
    } catch (...) {
        hvsSetError(HVS_ERR_GENERIC);
    }
}

// A parameter name is taken up to its first NUL byte; null stands for the empty name.
inline QByteArray hvsParamName(const char* name)
{
    return name != nullptr ? QByteArray(name) : QByteArray();
}

inline void hvsSetFailure(int32_t* err, int32_t* size = nullptr)
{
    if (err != nullptr) {
        *err = -1;
    }
    if (size != nullptr) {
        *size = 0;
    }
}

#endif
