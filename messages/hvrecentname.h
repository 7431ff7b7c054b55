#ifndef HVRECENTNAME_H
#define HVRECENTNAME_H

#include <QByteArray>

// A queue holds many messages of the same few names: a name equal to the last one this thread
// read shares that one's bytes instead of taking an allocation of its own. An empty name is
// returned as it is and not remembered.
QByteArray hvRecentName(const char* bytes, qsizetype size);

#endif
