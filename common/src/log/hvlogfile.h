#ifndef HVLOGFILE_H
#define HVLOGFILE_H

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "hvlogstream.h"

// The current log file and its successors: header, timestamped entries, size-based rotation and
// footer. Not thread-safe except for path(); the log worker's writer thread is its only user
// while the worker runs.
class HvLogFile
{
public:
    // Creates the first file under the first free name of the second (hvlogname.h) and writes its
    // header; throws std::runtime_error if it cannot be created.
    // `keptFiles` above 0: at each rotation, only the newest that many files of this prefix in the
    // directory stay, the new one included, besides older ones that another writer still holds
    // open; 0 keeps them all.
    HvLogFile(const std::string& namePrefix, const std::string& logDirectory, int64_t maxBytes, int64_t keptFiles = 0);

    HvLogFile(const HvLogFile&) = delete;
    HvLogFile& operator=(const HvLogFile&) = delete;

    // Rotates first if the file has grown past the maximum, then writes the entry on a new line.
    void writeEntry(std::string_view formattedEntry);
    void flush();
    // Writes the footer and closes the file.
    void close();

    std::string path() const;

private:
    struct NewFile
    {
        HvLogStream stream;
        // The name taken, or the last one tried.
        std::string path;
        // 0, or the errno of the last attempt.
        int error = 0;
    };

    NewFile createFileOf(std::time_t second) const;
    void refreshTimestamp();
    void rotateIfTooLarge();
    void removeOldFiles() const;
    void switchTo(NewFile&& next);
    void writeLine(std::string_view text);
    void write(const char* data, std::size_t length);

    std::string prefix;
    std::string directory;
    int64_t maxFileSize;
    int64_t maxFiles;

    HvLogStream stream;
    int64_t size = 0;

    // The second whose name was last tried, by creation or by rotation.
    std::time_t nameSecond = 0;

    mutable std::mutex pathMutex;
    std::string currentPath;

    std::time_t timestampSecond = -1;
    std::string timestamp;
    // Line end, timestamp and space: what precedes every entry.
    std::string entryPrefix;
};

#endif
