/*
 * Helpers for the logger tests: they read log files back, find the final path in a captured
 * report, and supply patterns that tests join with literal text. Such text goes through
 * escapeRegex first, since a dot in a path would otherwise match other characters too.
 */
#include "logtestsupport.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

const char* const kTimestampPattern = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}[+-]\d{4})";
const char* const kFileNamePattern = R"(halvo_server\.\d{8}-\d{6}(-[1-9]\d*)?\.log)";

std::string escapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\-])");
    // `$&` is the matched character and the backslash before it is literal, so "a.b" becomes
    // "a\.b".
    return std::regex_replace(text, special, R"(\$&)");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> logFilesIn(const std::string& directory)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string exitedLogPath(const std::string& report)
{
    const std::string exitLine = "\nExiting, log location: ";
    const std::size_t at = report.find(exitLine);
    if (at == std::string::npos)
        return "";
    const std::size_t pathAt = at + exitLine.size();
    // Without a line end after the path, find gives npos and substr stops at the end of the
    // report.
    return report.substr(pathAt, report.find('\n', pathAt) - pathAt);
}

void waitForNextSecond()
{
    // Thirty sleeps of 50 ms allow about 1.5 seconds, enough for one tick, and end the loop if the
    // clock stands still.
    const std::time_t start = std::time(nullptr);
    for (int i = 0; i < 30 && std::time(nullptr) == start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
