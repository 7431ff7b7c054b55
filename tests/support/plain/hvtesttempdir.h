#ifndef HVTESTTEMPDIR_H
#define HVTESTTEMPDIR_H

#include <string>

namespace hvtest {

// A new directory below the system's temporary directory, removed with its content.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dirPath; }
    std::string file(const std::string& relative) const;

private:
    std::string dirPath;
};

// Makes a directory the current one for the guard's lifetime.
class CurrentDirectoryGuard
{
public:
    explicit CurrentDirectoryGuard(const std::string& directory);
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    std::string previousDir;
};

} // namespace hvtest

#endif
