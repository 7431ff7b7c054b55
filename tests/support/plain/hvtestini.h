#ifndef HVTESTINI_H
#define HVTESTINI_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

// The settings of one configuration file; a key that is nullopt is left out of the file.
struct IniConfig
{
    std::optional<std::string> host = std::string("127.0.0.1");
    std::optional<std::string> port;
    std::optional<std::string> logDir;
    // Further settings, each as "section/key" and its value, written after the ones above.
    std::vector<std::pair<std::string, std::string>> extra;
};

// A client on 127.0.0.1, the server on `port`, the log in `logDir`.
IniConfig loopbackConfig(uint16_t port, const std::string& logDir);

// Writes one [section] block per section, in the order the sections first occur.
void writeIniFile(const std::string& path, const IniConfig& config);

} // namespace hvtest

#endif
