#include "hvlogfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <stdexcept>
#include <system_error>

namespace {
// Binary, so line ends are never translated and the running byte count matches the file size.
constexpr auto kOpenMode = std::ios::out | std::ios::app | std::ios::binary;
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

// Two files created in the same second share a name, so a new file may already hold a run's log.
int64_t sizeOnDisk(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

void writeToStderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// A name the worker gives: the prefix, ".", "YYYYMMDD-hhmmss" and ".log"; nothing else is ours
// to remove.
bool isLogFileName(const std::string& name, const std::string& prefix)
{
    const std::string stamp = "YYYYMMDD-hhmmss";
    const std::string suffix = ".log";
    if (name.size() != prefix.size() + 1 + stamp.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
        || name[prefix.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char c = name[prefix.size() + 1 + i];
        if (stamp[i] == '-' ? c != '-' : !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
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
    const std::string path = locationAt(nameSecond);
    std::ofstream first(path, kOpenMode);
    if (!first.is_open()) {
        writeToStderr("FILE ERROR:  could not open log file:[" + path + "]\n\t\t"
            + std::to_string(static_cast<int>(first.rdstate())) + "\n");
        throw std::runtime_error("could not open log file " + path);
    }
    switchTo(std::move(first), path);
    refreshTimestamp();
    const std::string header = "\n\nCREATED LOG FILE AT: " + timestamp + "\n";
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

std::string HvLogFile::locationAt(std::time_t time) const
{
    return joinPath(directory, prefix + "." + formatLocalTime(time, kFileNameTimeFormat) + ".log");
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
    // A name has whole seconds, so one attempt per second is all that can succeed: within the
    // second of the current file's name a new file would be this one, and a failed attempt is
    // reported once a second rather than once an entry.
    if (size <= maxFileSize || now == nameSecond) {
        return;
    }
    nameSecond = now;
    const std::string nextPath = locationAt(now);
    // Local time can repeat (end of daylight saving time) and give the current name again.
    if (nextPath == currentPath) {
        return;
    }
    std::ofstream next(nextPath, kOpenMode);
    if (!next.is_open()) {
        // Nothing is lost: entries keep going to the current file until a later attempt succeeds.
        writeToStderr(
            "Unable to change log file. Illegal filename or busy? Unsuccessful log name was:" + nextPath + "\n");
        return;
    }
    const std::string previousPath = currentPath;
    stream.close();
    switchTo(std::move(next), nextPath);
    writeLine("\n\nLOG ROTATED\nPrevious log file name: " + previousPath + "\n");
    removeOldFiles();
}

void HvLogFile::removeOldFiles() const
{
    if (maxFiles <= 0)
        return;
    const std::filesystem::path folder(directory.empty() ? "." : directory);
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isLogFileName(name, prefix))
            names.push_back(name);
    }
    if (static_cast<int64_t>(names.size()) <= maxFiles)
        return;
    // The name carries the creation time with fixed widths: sorted by name is sorted by age.
    std::sort(names.begin(), names.end());
    const std::string current = std::filesystem::path(currentPath).filename().string();
    const std::size_t removed = names.size() - static_cast<std::size_t>(maxFiles);
    for (std::size_t i = 0; i < removed; ++i) {
        // Local time can step back (end of daylight saving time): the file in use always stays.
        if (names[i] == current)
            continue;
        std::filesystem::remove(folder / names[i], error);
    }
}

void HvLogFile::switchTo(std::ofstream&& nextStream, const std::string& nextPath)
{
    stream = std::move(nextStream);
    size = sizeOnDisk(nextPath);
    std::lock_guard<std::mutex> lock(pathMutex);
    currentPath = nextPath;
}

void HvLogFile::writeLine(std::string_view text)
{
    refreshTimestamp();
    write(entryPrefix.data(), entryPrefix.size());
    write(text.data(), text.size());
}

void HvLogFile::write(const char* data, std::size_t length)
{
    stream.write(data, static_cast<std::streamsize>(length));
    size += static_cast<int64_t>(length);
}
