/*
 * Gives each outcome its enumerator's name as a string literal, so the caller never frees it.
 */
#include "hvclientstatus.h"

const char* hvClientStatusName(HvClientStatus status)
{
    switch (status) {
    case HvClientStatus::Ok:
        return "Ok";
    case HvClientStatus::Timeout:
        return "Timeout";
    case HvClientStatus::Closed:
        return "Closed";
    case HvClientStatus::IoError:
        return "IoError";
    case HvClientStatus::ProtocolError:
        return "ProtocolError";
    case HvClientStatus::Refused:
        return "Refused";
    case HvClientStatus::Stopped:
        return "Stopped";
    case HvClientStatus::TlsError:
        return "TlsError";
    }
    // Only a number cast to the enum that matches no enumerator gets here.
    return "?";
}
