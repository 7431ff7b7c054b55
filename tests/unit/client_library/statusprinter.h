#ifndef STATUSPRINTER_H
#define STATUSPRINTER_H

#include "hvclientstatus.h"

#include <ostream>

// Lets GoogleTest show statuses by name.
inline void PrintTo(HvClientStatus status, std::ostream* out)
{
    *out << hvClientStatusName(status);
}

#endif
