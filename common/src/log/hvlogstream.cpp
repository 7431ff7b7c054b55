#include "hvlogstream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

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
    if (descriptor < 0) {
        return errno;
    }
    // Where the file system has no locks the log is still written; only the guard against another
    // process's removal of old files is missing.
    ::flock(descriptor, LOCK_EX | LOCK_NB);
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
    if (file == nullptr) {
        return;
    }
    std::fclose(file);
    file = nullptr;
}

void hvRemoveLogFileNotInUse(const std::string& path)
{
    // Non-blocking, so that a FIFO that happens to bear a log file's name cannot stall the writer.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened cannot be told free, so it stays.
    if (descriptor < 0) {
        return;
    }
    // Held until the name is gone: a writer only ever creates a file under a free name, so none
    // can come to hold this one in between.
    const bool inUse = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!inUse) {
        ::unlink(path.c_str());
    }
    ::close(descriptor);
}
