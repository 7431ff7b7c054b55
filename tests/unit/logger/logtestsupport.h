#ifndef LOGTESTSUPPORT_H
#define LOGTESTSUPPORT_H

#include <string>
#include <vector>

// Matches one timestamp as the log writes it: local time with the numeric UTC offset.
extern const char* const kTimestampPattern;
// Matches a log file name as the worker creates it for the prefix "halvo_server", with or
// without its number within the second.
extern const char* const kFileNamePattern;

std::string escapeRegex(const std::string& text);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);
// The files in `directory`, sorted by name.
std::vector<std::string> logFilesIn(const std::string& directory);
// The path in the first "Exiting, log location: " line of a stderr report, or "" without one: the
// file that a worker ended with, rotated or not.
std::string exitedLogPath(const std::string& report);
// Returns once the wall clock has moved to a later second than when it was called, so that a
// file created afterwards gets a new name.
void waitForNextSecond();

#endif
