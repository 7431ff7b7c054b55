#ifndef HVLOGSTREAM_H
#define HVLOGSTREAM_H

#include <cstddef>
#include <string>

// One log file that this writer alone writes: it is created only if its name is free, so that
// checking the name and taking it cannot race with another process, and it stays locked while
// it is open, so that another process's removal of old files leaves it alone. What is written
// waits in memory until flush(): the writer thread flushes once per batch of entries, so a batch
// costs one system call however many entries it holds.
class HvLogStream
{
public:
    HvLogStream() = default;
    ~HvLogStream();

    HvLogStream(HvLogStream&& other) noexcept;
    HvLogStream& operator=(HvLogStream&& other) noexcept;
    HvLogStream(const HvLogStream&) = delete;
    HvLogStream& operator=(const HvLogStream&) = delete;

    // Creates the file at `path`, which must not exist yet. Returns 0, or the errno of the
    // failure: EEXIST when the name is taken.
    int create(const std::string& path);
    bool isOpen() const { return descriptor >= 0; }

    void write(const char* data, std::size_t length);
    void flush();
    // Flushes, then closes.
    void close();

private:
    void writeOut(const char* data, std::size_t length) const;

    int descriptor = -1;
    std::string buffer;
};

// Removes the log file at `path` unless a live writer holds it open.
void hvRemoveLogFileNotInUse(const std::string& path);

#endif
