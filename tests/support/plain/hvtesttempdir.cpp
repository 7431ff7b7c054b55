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
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    m_path = name.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& relative) const
{
    return (fs::path(m_path) / relative).string();
}

CurrentDirectoryGuard::CurrentDirectoryGuard(const std::string& directory)
    : m_previous(fs::current_path().string())
{
    fs::current_path(directory);
}

CurrentDirectoryGuard::~CurrentDirectoryGuard()
{
    std::error_code ignored;
    fs::current_path(m_previous, ignored);
}

} // namespace hvtest
