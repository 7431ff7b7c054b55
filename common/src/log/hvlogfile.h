#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

// The current log file and its successors: header, timestamped entries, size-based rotation and
// footer. Not thread-safe except for path(); the log worker's writer thread is its only user
// while the worker runs.
class HvLogFile
{
public:
    // Opens the first file and writes its header; throws std::runtime_error if it cannot be opened.
    HvLogFile(const std::string& prefix, const std::string& directory, int64_t maxFileSize);

    HvLogFile(const HvLogFile&) = delete;
    HvLogFile& operator=(const HvLogFile&) = delete;

    // Rotates first if the file has grown past the maximum, then writes the entry on a new line.
    void writeEntry(std::string_view formattedEntry);
    void flush();
    // Writes the footer and closes the file.
    void close();

    std::string path() const;

private:
    std::string locationAt(std::time_t time) const;
    void refreshTimestamp();
    void rotateIfTooLarge();
    void switchTo(std::ofstream&& stream, const std::string& path);
    void writeLine(std::string_view text);
    void write(const char* data, std::size_t size);

    std::string m_prefix;
    std::string m_directory;
    int64_t m_maxFileSize;

    std::ofstream m_stream;
    int64_t m_size = 0;

    // The second whose name was last tried, by creation or by rotation.
    std::time_t m_nameSecond = 0;

    mutable std::mutex m_pathMutex;
    std::string m_path;

    std::time_t m_timestampSecond = -1;
    std::string m_timestamp;
    // Line end, timestamp and space: what precedes every entry.
    std::string m_entryPrefix;
};
