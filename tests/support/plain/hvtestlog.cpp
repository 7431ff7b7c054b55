/*
 * Collects log lines from a directory and reduces them to comparable entries. File names are
 * filtered and sorted, the files are read in that order into one list, and lines that start with a
 * time stamp lose it while the others are dropped. The result can then be searched for a sequence.
 */
#include "hvtestlog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace fs = std::filesystem;

namespace hvtest {

namespace {

const std::regex kLogFileName(R"(halvo_server\.\d{8}-\d{6}\.log)");
// Only the time stamp goes through the regular expression: std::regex recurses once per
// character, so matching a whole entry of a megabyte would overflow the stack.
const std::regex kTimeStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}[+-]\d{4})");
// Must match kTimeStamp: 10 characters of date, a space, 8 of time and 5 of zone offset make 24.
constexpr std::size_t kTimeStampLength = 24;

} // namespace

std::vector<std::string> logFilesIn(const std::string& directory)
{
    std::vector<std::string> files;
    std::error_code error;
    // With the error code, a directory that cannot be opened yields an empty list instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        if (entry.is_regular_file() && std::regex_match(entry.path().filename().string(), kLogFileName))
            files.push_back(entry.path().string());
    }
    // The fixed-width date and time in the names make alphabetical order the order of time.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> logLinesIn(const std::string& directory)
{
    std::vector<std::string> lines;
    for (const std::string& file : logFilesIn(directory)) {
        const std::vector<std::string> fileLines = readLines(file);
        lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    }
    return lines;
}

std::vector<std::string> logEntries(const std::vector<std::string>& lines)
{
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        // The size test comes first, as it keeps the index and the iterator range inside the line.
        if (line.size() > kTimeStampLength && line[kTimeStampLength] == ' '
            && std::regex_match(line.begin(), line.begin() + kTimeStampLength, kTimeStamp))
            entries.push_back(line.substr(kTimeStampLength + 1));
    }
    return entries;
}

std::vector<std::string> logEntriesIn(const std::string& directory)
{
    return logEntries(logLinesIn(directory));
}

bool containsInOrder(const std::vector<std::string>& entries, const std::vector<std::string>& sequence)
{
    auto next = entries.begin();
    for (const std::string& wanted : sequence) {
        next = std::find(next, entries.end(), wanted);
        if (next == entries.end())
            return false;
        // Steps past the match, so a line wanted twice must occur twice.
        ++next;
    }
    return true;
}

} // namespace hvtest
