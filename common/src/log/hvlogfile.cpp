#include "hvlogfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "hvlogname.h"

namespace {
constexpr const char* kFileNameTimeFormat = "%Y%m%d-%H%M%S";
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S%z";

std::string formatLocalTime(std::time_t time, const char* format)
{
    std::tm local {};
    localtime_r(&time, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string joinPath(const std::string& directory, const std::string& fileName)
{
    if (directory.empty()) {
        return fileName;
    }
    const char last = directory.back();
    if (last == '/' || last == '\\') {
        return directory + fileName;
    }
    return directory + '/' + fileName;
}

void writeToStderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}
} // namespace

HvLogFile::HvLogFile(
    const std::string& namePrefix, const std::string& logDirectory, int64_t maxBytes, int64_t keptFiles)
    : prefix(namePrefix)
    , directory(logDirectory)
    , maxFileSize(maxBytes)
    , maxFiles(keptFiles)
{
    nameSecond = std::time(nullptr);
    NewFile first = createFileOf(nameSecond);
    if (first.error != 0) {
        writeToStderr(
            "FILE ERROR:  could not open log file:[" + first.path + "]\n\t\t" + std::to_string(first.error) + "\n");
        throw std::runtime_error("could not open log file " + first.path);
    }
    switchTo(std::move(first));
    refreshTimestamp();
    // The process id tells the files of two hosts, or of one host's restarts, apart.
    const std::string header =
        "\n\nCREATED LOG FILE AT: " + timestamp + "\nPROCESS ID: " + std::to_string(getpid()) + "\n";
    write(header.data(), header.size());
    flush();
}

void HvLogFile::writeEntry(std::string_view formattedEntry)
{
    rotateIfTooLarge();
    writeLine(formattedEntry);
}

void HvLogFile::flush()
{
    stream.flush();
}

void HvLogFile::close()
{
    refreshTimestamp();
    const std::string footer = "\n\nLOG FILE SHUTDOWN AT: " + timestamp + "\n";
    write(footer.data(), footer.size());
    stream.close();
}

std::string HvLogFile::path() const
{
    std::lock_guard<std::mutex> lock(pathMutex);
    return currentPath;
}

// Another process, or another logger of this one, may have started in the same second: the
// first free name of that second is taken, so that no two writers ever share a file.
HvLogFile::NewFile HvLogFile::createFileOf(std::time_t second) const
{
    const std::string stamp = formatLocalTime(second, kFileNameTimeFormat);
    NewFile created;
    created.error = EEXIST;
    for (int number = 1; number <= kHvLogNamesPerSecond && created.error == EEXIST; ++number) {
        created.path = joinPath(directory, hvLogFileName(prefix, stamp, number));
        created.error = created.stream.create(created.path);
    }
    return created;
}

// Entries come in bursts within one second; formatting the local time once per second keeps
// localtime_r off the per-entry path. A UTC-offset change always falls on a second boundary.
void HvLogFile::refreshTimestamp()
{
    const std::time_t now = std::time(nullptr);
    if (now == timestampSecond) {
        return;
    }
    timestampSecond = now;
    timestamp = formatLocalTime(now, kTimestampFormat);
    entryPrefix = "\n" + timestamp + " ";
}

void HvLogFile::rotateIfTooLarge()
{
    const std::time_t now = std::time(nullptr);
    // At most one attempt a second: a flood of large entries makes one file a second rather than
    // using up the names of a second, and a failed attempt is reported once a second rather than
    // once an entry.
    if (size <= maxFileSize || now == nameSecond) {
        return;
    }
    nameSecond = now;
    NewFile next = createFileOf(now);
    if (next.error != 0) {
        // Nothing is lost: entries keep going to the current file until a later attempt succeeds.
        writeToStderr(
            "Unable to change log file. Illegal filename or busy? Unsuccessful log name was:" + next.path + "\n");
        return;
    }
    const std::string previousPath = currentPath;
    stream.close();
    switchTo(std::move(next));
    writeLine("\n\nLOG ROTATED\nPrevious log file name: " + previousPath + "\n");
    removeOldFiles();
}

void HvLogFile::removeOldFiles() const
{
    if (maxFiles <= 0) {
        return;
    }
    const std::filesystem::path folder(directory.empty() ? "." : directory);
    std::error_code error;
    std::vector<std::pair<HvLogFileRank, std::string>> files;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const std::optional<HvLogFileRank> rank = hvLogFileRank(name, prefix)) {
            files.emplace_back(*rank, name);
        }
    }
    if (static_cast<int64_t>(files.size()) <= maxFiles) {
        return;
    }
    std::sort(files.begin(), files.end());
    const std::string current = std::filesystem::path(currentPath).filename().string();
    const std::size_t removed = files.size() - static_cast<std::size_t>(maxFiles);
    for (std::size_t i = 0; i < removed; ++i) {
        // Local time can step back (end of daylight saving time): the file in use always stays.
        if (files[i].second == current) {
            continue;
        }
        // So do the files that other writers hold open: they are counted, but not ours to end.
        hvRemoveLogFileNotInUse((folder / files[i].second).string());
    }
}

void HvLogFile::switchTo(NewFile&& next)
{
    stream = std::move(next.stream);
    size = 0;
    std::lock_guard<std::mutex> lock(pathMutex);
    currentPath = next.path;
}

void HvLogFile::writeLine(std::string_view text)
{
    refreshTimestamp();
    write(entryPrefix.data(), entryPrefix.size());
    write(text.data(), text.size());
}

void HvLogFile::write(const char* data, std::size_t length)
{
    stream.write(data, length);
    size += static_cast<int64_t>(length);
}
