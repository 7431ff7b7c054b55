/*
 * Turns an IniConfig into the text of an ini file. The fixed fields and the extra ones are
 * flattened into one list of "section/key" settings, which gives the order of the sections. The
 * list is then scanned once per section, so settings of one section end up together even when they
 * are apart in the list.
 */
#include "hvtestini.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace hvtest {

namespace {

using Setting = std::pair<std::string, std::string>;

std::vector<Setting> settingsOf(const IniConfig& config)
{
    std::vector<Setting> settings;
    if (config.host)
        settings.emplace_back("network/host", *config.host);
    if (config.port)
        settings.emplace_back("network/port", *config.port);
    if (config.logDir)
        settings.emplace_back("log/log_dir", *config.logDir);
    settings.insert(settings.end(), config.extra.begin(), config.extra.end());
    return settings;
}

std::string sectionOf(const std::string& key)
{
    // Without a slash find gives npos, so the whole key is the section as well as the name.
    // "a/b/c" splits into section "a" and name "b/c".
    return key.substr(0, key.find('/'));
}

std::string nameOf(const std::string& key)
{
    const std::size_t slash = key.find('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

} // namespace

IniConfig loopbackConfig(uint16_t port, const std::string& logDir)
{
    IniConfig config;
    config.port = std::to_string(port);
    config.logDir = logDir;
    return config;
}

void writeIniFile(const std::string& path, const IniConfig& config)
{
    const std::vector<Setting> settings = settingsOf(config);
    std::vector<std::string> sections;
    for (const Setting& setting : settings) {
        const std::string section = sectionOf(setting.first);
        if (std::find(sections.begin(), sections.end(), section) == sections.end())
            sections.push_back(section);
    }

    std::ofstream out(path, std::ios::trunc);
    for (const std::string& section : sections) {
        out << '[' << section << "]\n";
        for (const Setting& setting : settings) {
            if (sectionOf(setting.first) == section)
                out << nameOf(setting.first) << '=' << setting.second << '\n';
        }
        out << '\n';
    }
    // A failed open also shows here, as writing to a failed stream does not clear its state.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace hvtest
