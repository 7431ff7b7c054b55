/*
 * Builds log file names and parses them back into a rank that sorts by second and number. The
 * parser checks prefix and extension, then splits what lies between at the fixed stamp length. A
 * change to the name format has to be made in both directions, or written names are no longer
 * recognised.
 */
#include "hvlogname.h"

#include <cctype>
#include <tuple>

namespace {
constexpr const char* kStampShape = "YYYYMMDD-hhmmss";
constexpr std::size_t kStampLength = 15;
constexpr const char* kExtension = ".log";
constexpr std::size_t kExtensionLength = 4;

bool isDigit(char c)
{
    // The cast matters because isdigit is undefined for negative char values.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool isStamp(const std::string& text)
{
    if (text.size() != kStampLength) {
        return false;
    }
    for (std::size_t i = 0; i < kStampLength; ++i) {
        // Checks the shape only, so month 13 would pass.
        if (kStampShape[i] == '-' ? text[i] != '-' : !isDigit(text[i])) {
            return false;
        }
    }
    return true;
}

// "-N" as hvLogFileName writes it: no leading zero, from 2 up to the last number of a second.
std::optional<int> numberOf(const std::string& tail)
{
    if (tail.empty()) {
        return 1;
    }
    if (tail.size() < 2 || tail[0] != '-' || tail[1] == '0') {
        return std::nullopt;
    }
    int number = 0;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        if (!isDigit(tail[i])) {
            return std::nullopt;
        }
        number = number * 10 + (tail[i] - '0');
        // Tested after each digit, so a long tail cannot overflow the int: "-1000" is refused at
        // its fourth digit.
        if (number > kHvLogNamesPerSecond) {
            return std::nullopt;
        }
    }
    // Refuses "-1", since the first file has no tail.
    if (number < 2) {
        return std::nullopt;
    }
    return number;
}
} // namespace

std::string hvLogFileName(const std::string& prefix, const std::string& stamp, int number)
{
    const std::string tail = number == 1 ? std::string() : "-" + std::to_string(number);
    return prefix + "." + stamp + tail + kExtension;
}

bool HvLogFileRank::operator<(const HvLogFileRank& other) const
{
    // Stamps are digits of fixed width, so text order is time order; numbers compare as integers,
    // which puts 2 before 10.
    return std::tie(stamp, number) < std::tie(other.stamp, other.number);
}

std::optional<HvLogFileRank> hvLogFileRank(const std::string& name, const std::string& prefix)
{
    const std::string start = prefix + ".";
    // The length test comes first so that the subtractions cannot wrap and the middle part holds
    // at least a full stamp.
    if (name.size() < start.size() + kStampLength + kExtensionLength || name.compare(0, start.size(), start) != 0
        || name.compare(name.size() - kExtensionLength, kExtensionLength, kExtension) != 0) {
        return std::nullopt;
    }
    // The stamp and the "-N" after it, if any.
    const std::string middle = name.substr(start.size(), name.size() - start.size() - kExtensionLength);
    const std::string stamp = middle.substr(0, kStampLength);
    const std::optional<int> number = numberOf(middle.substr(kStampLength));
    if (!isStamp(stamp) || !number) {
        return std::nullopt;
    }
    return HvLogFileRank { stamp, *number };
}
