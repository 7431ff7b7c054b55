/*
 * Ends the process with a report on stderr when a fuzz property breaks, and renders raw bytes as
 * readable ASCII for the detail of such a report.
 */
#include "fuzzcheck.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxShown = 2000;

} // namespace

void fuzzFail(const char* condition, const char* file, int line, const QByteArray& detail)
{
    std::fprintf(
        stderr, "\n==== fuzz check failed: %s\n==== at %s:%d\n==== %s\n", condition, file, line, detail.constData());
    std::fflush(stderr);
    std::abort();
}

QByteArray printable(const QByteArray& bytes)
{
    QByteArray text;
    // The cap is tested before each byte, so a last four-character escape can carry the text up to
    // three characters past it.
    for (int i = 0; i < bytes.size() && text.size() < kMaxShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\')
            text += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            text += char(c);
        else
            text += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
    }
    if (text.size() >= kMaxShown)
        text += "... (" + QByteArray::number(bytes.size()) + " bytes)";
    return text;
}
