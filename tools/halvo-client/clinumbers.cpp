/*
 * Turns command-line text into range-checked numbers, returning false and leaving the output
 * untouched when the text does not fit.
 */
#include "clinumbers.h"

#include <cmath>
#include <limits>

namespace {

bool isDecimalInteger(const QByteArray& text)
{
    const int start = (text.startsWith('-') || text.startsWith('+')) ? 1 : 0;
    // Rejects empty text and a lone sign, in which the loop below would find nothing wrong.
    if (text.size() == start) {
        return false;
    }
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < '0' || text.at(i) > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

bool parseInt32(const QByteArray& text, int32_t* value)
{
    // Parsing wide first shows 2147483648 as too large instead of letting the cast change it.
    int64_t wide = 0;
    if (!parseInt64(text, &wide) || wide < std::numeric_limits<int32_t>::min()
        || wide > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *value = int32_t(wide);
    return true;
}

bool parseInt64(const QByteArray& text, int64_t* value)
{
    if (!isDecimalInteger(text)) {
        return false;
    }
    bool ok = false;
    // Digits alone can still overflow 64 bits, which ok reports.
    const qlonglong parsed = text.toLongLong(&ok, 10);
    if (ok) {
        *value = parsed;
    }
    return ok;
}

bool parseSecondsAsMs(const QByteArray& text, int maxMs, int* ms)
{
    for (const char c : text) {
        if ((c < '0' || c > '9') && c != '.') {
            return false;
        }
    }
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || seconds * 1000.0 > double(maxMs)) {
        return false;
    }
    // The tolerance keeps 0.3 s at 300 ms although 0.3 * 1000 is a little above 300 in binary.
    *ms = int(std::ceil(seconds * 1000.0 - 1e-6));
    return true;
}
