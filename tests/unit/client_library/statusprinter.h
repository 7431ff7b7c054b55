#ifndef STATUSPRINTER_H
#define STATUSPRINTER_H

#include <ostream>

#include "hvclientstatus.h"

// Lets GoogleTest show statuses by name.
inline void PrintTo(HvClientStatus status, std::ostream* out)
{
    *out << hvClientStatusName(status);
}

#endif
