/*
 * Gives tests a directory of their own and a temporary change of the current directory, both
 * undone by destructors that ignore errors instead of throwing. Declare a guard after the TempDir
 * it enters, so that the process leaves the directory before it is removed.
 */
#include "hvtesttempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace hvtest {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "hvtest.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    dirPath = name.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(dirPath, ignored);
}

std::string TempDir::file(const std::string& relative) const
{
    return (fs::path(dirPath) / relative).string();
}

CurrentDirectoryGuard::CurrentDirectoryGuard(const std::string& directory)
    : previousDir(fs::current_path().string())
{
    fs::current_path(directory);
}

CurrentDirectoryGuard::~CurrentDirectoryGuard()
{
    std::error_code ignored;
    fs::current_path(previousDir, ignored);
}

} // namespace hvtest
