#include "hvlogstream.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {
// What std::ofstream gives a new file; the umask takes off the rest.
constexpr mode_t kNewFileMode = 0666;
} // namespace

HvLogStream::~HvLogStream()
{
    close();
}

HvLogStream::HvLogStream(HvLogStream&& other) noexcept
    : file(std::exchange(other.file, nullptr))
{
}

HvLogStream& HvLogStream::operator=(HvLogStream&& other) noexcept
{
    if (this != &other) {
        close();
        file = std::exchange(other.file, nullptr);
    }
    return *this;
}

int HvLogStream::create(const std::string& path)
{
    close();
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kNewFileMode);
    if (descriptor < 0)
        return errno;
    file = ::fdopen(descriptor, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(path.c_str());
        return error;
    }
    return 0;
}

void HvLogStream::write(const char* data, std::size_t length)
{
    std::fwrite(data, 1, length, file);
}

void HvLogStream::flush()
{
    std::fflush(file);
}

void HvLogStream::close()
{
    if (file == nullptr)
        return;
    std::fclose(file);
    file = nullptr;
}
