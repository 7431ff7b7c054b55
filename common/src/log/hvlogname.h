#ifndef HVLOGNAME_H
#define HVLOGNAME_H

#include <optional>
#include <string>

// The names the log gives its files. The first file of a second is "<prefix>.YYYYMMDD-hhmmss.log";
// when that name is taken (another process, or a second logger, started in the same second), the
// Nth file of that second is "<prefix>.YYYYMMDD-hhmmss-N.log", N from 2 up to kHvLogNamesPerSecond.
// Many more than a second can see started, while a folder full of taken names still fails within
// a millisecond rather than searching on.
constexpr int kHvLogNamesPerSecond = 999;

// `stamp` is the local time in the form YYYYMMDD-hhmmss; `number` from 1 (the plain name) up to
// kHvLogNamesPerSecond.
std::string hvLogFileName(const std::string& prefix, const std::string& stamp, int number);

// Where a file stands in the order of creation: by its second, then by its number in that second.
struct HvLogFileRank
{
    std::string stamp;
    int number = 1;

    bool operator<(const HvLogFileRank& other) const;
};

// The rank of `name` if it is exactly a name that hvLogFileName gives for `prefix`; nothing
// otherwise, so that no other file is ever taken for one of ours.
std::optional<HvLogFileRank> hvLogFileRank(const std::string& name, const std::string& prefix);

#endif
