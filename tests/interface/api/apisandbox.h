#ifndef APISANDBOX_H
#define APISANDBOX_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hvtestini.h"
#include "hvtestlog.h"
#include "hvtesttempdir.h"

// Runs a scenario in a process of its own, because the library's context exists once per
// process and cannot come back after clean-up. The scenario reports its own failures; the
// calling test fails as well when the child fails, crashes or hangs.
void inFreshProcess(
    const std::function<void()>& scenario, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A temporary directory with a loopback configuration file whose log directory lies inside it.
struct Sandbox
{
    Sandbox();

    // Writes another configuration file into the directory and returns its path.
    std::string writeIni(const std::string& name, const hvtest::IniConfig& config) const;
    std::vector<std::string> logEntries() const;

    hvtest::TempDir dir;
    uint16_t port;
    std::string logDir;
    std::string iniPath;
};

bool startsWith(const std::string& text, const std::string& prefix);

std::ptrdiff_t countOf(const std::vector<std::string>& entries, const std::string& entry);

// True when `sequence` occurs in `entries` as consecutive entries.
bool containsRun(const std::vector<std::string>& entries, const std::vector<std::string>& sequence);

using hvtest::containsInOrder;

// For failure messages: one entry per line.
std::string joinLines(const std::vector<std::string>& lines);

#endif
