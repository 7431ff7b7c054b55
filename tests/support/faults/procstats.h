#ifndef PROCSTATS_H
#define PROCSTATS_H

#include <sys/types.h>

namespace faults {

// Entries of /proc/self/fd: the descriptors this process holds open.
int openDescriptorCount();

// AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing about
// growth there (LeakSanitizer checks leaks instead).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// Resident memory (VmRSS) of a process in KiB; -1 when it cannot be read. 0 means this process.
long residentKiB(pid_t pid = 0);

} // namespace faults

#endif
