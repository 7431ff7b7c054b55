/*
 * Compares the keys found in the settings file with a fixed table and logs a warning for those in
 * the library's own sections that the table lacks. Each key passes a section filter, then an exact
 * lookup; what remains is measured against the table's names by a bounded edit distance to find a
 * suggestion. Nothing is changed or refused here, and no state outlives a call.
 */
#include "hvsconfigkeys.h"

#include <QStringList>
#include <QVector>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "hvlog.h"
#include "hvlogescape.h"

namespace {

struct HvKnownSetting
{
    const char* section;
    const char* name;
};

// A key missing from this table is reported as unknown even if other code reads it, so a new
// setting needs its entry here. Among equally near names the earlier entry is suggested, unless
// only the later one is in the key's own section.
constexpr std::array<HvKnownSetting, 15> kKnownSettings { {
    { "network", "host" },
    { "network", "port" },
    { "network", "max_line_size" },
    { "network", "max_queued_messages" },
    { "network", "max_queued_bytes" },
    { "network", "max_unsent_bytes" },
    { "log", "log_dir" },
    { "log", "trace_messages" },
    { "log", "max_files" },
    { "log", "exit_notice" },
    { "log", "level" },
    { "tls", "certificate" },
    { "tls", "private_key" },
    { "tls", "client_ca" },
    { "tls", "client_fingerprints" },
} };

// Further apart, a suggestion would more likely mislead than help.
constexpr int kMostEditsSuggested = 2;
// A file of thousands of stray keys would otherwise bury the rest of the log.
constexpr int kMostUnknownSettingsNamed = 20;

bool isLibrarySection(const QString& section)
{
    return section == QLatin1String("network") || section == QLatin1String("log") || section == QLatin1String("tls");
}

// Optimal string alignment distance; at most `bound` + 1, which stands for "further".
int editDistance(const QString& a, const QString& b, int bound)
{
    // The lengths alone force at least this many insertions or deletions, so the table need not be
    // filled.
    if (std::abs(a.size() - b.size()) > bound) {
        return bound + 1;
    }
    const int columns = b.size() + 1;
    QVector<int> before(columns);
    QVector<int> previous(columns);
    QVector<int> current(columns);
    for (int j = 0; j < columns; ++j) {
        previous[j] = j;
    }
    for (int i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (int j = 1; j < columns; ++j) {
            const int substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = std::min({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution });
            // Two neighbours swapped cost one edit on top of the row two back: for "prot" against
            // "port", i = 3 and j = 3 take before[1] = 0 and give 1, where substitutions alone
            // would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, before[j - 2] + 1);
            }
            current[j] = best;
        }
        // Rotates the three rows: the finished one becomes `previous`, and the oldest becomes
        // `current`, to be overwritten. The result is therefore read from `previous` after the
        // loop.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return std::min(previous[columns - 1], bound + 1);
}

bool isKnownSetting(const QString& key)
{
    return std::any_of(kKnownSettings.begin(), kKnownSettings.end(), [&key](const HvKnownSetting& known) {
        return key == QLatin1String(known.section) + QLatin1Char('/') + QLatin1String(known.name);
    });
}

// A key of the same section wins a tie; empty when none is near enough.
QString nearestKnownSetting(const QString& key)
{
    // Without a slash the index is -1, and both section and name become the whole key.
    const int slash = key.indexOf(QLatin1Char('/'));
    const QString section = key.left(slash);
    const QString name = key.mid(slash + 1);
    QString nearest;
    int nearestDistance = kMostEditsSuggested + 1;
    bool nearestInSection = false;
    for (const HvKnownSetting& known : kKnownSettings) {
        const int distance = editDistance(name, QLatin1String(known.name), kMostEditsSuggested);
        const bool inSection = section == QLatin1String(known.section);
        // Only the name is measured, so "log/port" finds "network/port" at distance 0.
        if (distance < nearestDistance || (distance == nearestDistance && inSection && !nearestInSection)) {
            nearest = QLatin1String(known.section) + QLatin1Char('/') + QLatin1String(known.name);
            nearestDistance = distance;
            nearestInSection = inSection;
        }
    }
    return nearestDistance <= kMostEditsSuggested ? nearest : QString();
}

} // namespace

void hvWarnUnknownSettings(const QSettings& settings)
{
    int unknown = 0;
    for (const QString& key : settings.allKeys()) {
        if (!isLibrarySection(key.section(QLatin1Char('/'), 0, 0)) || isKnownSetting(key)) {
            continue;
        }
        ++unknown;
        if (unknown > kMostUnknownSettingsNamed) {
            // Counting goes on past the limit for the closing line: 23 unknown keys give 20
            // warnings and "3 more".
            continue;
        }
        const QString nearest = nearestKnownSetting(key);
        // The key is the file's text, so it is escaped like a value.
        HV_LOG(WARNING, "HvServer::HvServer") << "Unknown setting " << hvLogEscaped(key.toUtf8())
                                              << (nearest.isEmpty() ? QString() : " (" + nearest + "?)");
    }
    if (unknown > kMostUnknownSettingsNamed) {
        HV_LOG(WARNING, "HvServer::HvServer")
            << "Unknown settings not named: " << unknown - kMostUnknownSettingsNamed << " more";
    }
}
