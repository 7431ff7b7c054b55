#include "procstats.h"

#include <dirent.h>
#include <fstream>
#include <string>

namespace faults {

int openDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    // The directory stream itself held one while it was read.
    return count - 1;
}

long residentKiB(pid_t pid)
{
    const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // "VmRSS:" has six characters; stol skips the white space after it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace faults
