#ifndef HVTESTLOG_H
#define HVTESTLOG_H

#include <string>
#include <vector>

namespace hvtest {

// The library's log files in `directory` (halvo_server.YYYYMMDD-hhmmss.log), oldest first.
std::vector<std::string> logFilesIn(const std::string& directory);

// The lines of a text file, without their line ends.
std::vector<std::string> readLines(const std::string& path);

// The lines of every log file in `directory`, oldest file first.
std::vector<std::string> logLinesIn(const std::string& directory);

// The level text and message of each entry line, without its timestamp: "INFO - qApp: OK".
std::vector<std::string> logEntries(const std::vector<std::string>& lines);

std::vector<std::string> logEntriesIn(const std::string& directory);

// Every line of `sequence` occurs in `entries`, in that order (others may stand between).
bool containsInOrder(const std::vector<std::string>& entries, const std::vector<std::string>& sequence);

} // namespace hvtest

#endif
