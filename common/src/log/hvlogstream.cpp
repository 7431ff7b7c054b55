#include "hvlogstream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {
// What std::ofstream gives a new file; the umask takes off the rest.
constexpr mode_t kNewFileMode = 0666;
// A batch larger than this goes out in parts, so that one burst does not hold its whole size in
// memory a second time; a longer entry goes out at once without a copy.
constexpr std::size_t kMaxBuffered = std::size_t { 1 } << 20;
} // namespace

HvLogStream::~HvLogStream()
{
    close();
}

HvLogStream::HvLogStream(HvLogStream&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
    , buffer(std::move(other.buffer))
{
}

HvLogStream& HvLogStream::operator=(HvLogStream&& other) noexcept
{
    if (this != &other) {
        close();
        descriptor = std::exchange(other.descriptor, -1);
        buffer = std::move(other.buffer);
    }
    return *this;
}

int HvLogStream::create(const std::string& path)
{
    close();
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kNewFileMode);
    if (descriptor < 0) {
        return errno;
    }
    // Where the file system has no locks the log is still written; only the guard against another
    // process's removal of old files is missing.
    ::flock(descriptor, LOCK_EX | LOCK_NB);
    return 0;
}

void HvLogStream::write(const char* data, std::size_t length)
{
    if (buffer.size() + length <= kMaxBuffered) {
        buffer.append(data, length);
        return;
    }
    flush();
    if (length > kMaxBuffered) {
        writeOut(data, length);
        return;
    }
    buffer.append(data, length);
}

void HvLogStream::flush()
{
    writeOut(buffer.data(), buffer.size());
    buffer.clear();
}

void HvLogStream::close()
{
    if (descriptor < 0) {
        return;
    }
    flush();
    ::close(descriptor);
    descriptor = -1;
}

// A failed write loses what it held, as a full disk would: the log must never stall its writer.
void HvLogStream::writeOut(const char* data, std::size_t length) const
{
    while (length > 0 && descriptor >= 0) {
        const ssize_t written = ::write(descriptor, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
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
