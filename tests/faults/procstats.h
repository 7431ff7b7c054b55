#ifndef PROCSTATS_H
#define PROCSTATS_H

#include <sys/types.h>

namespace faults {

// Entries of /proc/self/fd: the descriptors this process holds open.
int openDescriptorCount();

// Resident memory (VmRSS) of a process in KiB; -1 when it cannot be read. 0 means this process.
long residentKiB(pid_t pid = 0);

} // namespace faults

#endif
