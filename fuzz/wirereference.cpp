/*
 * Gives the fuzzers a second, simple way to encode, decode, split and trim wire text, with no
 * state between calls. The codec functions swap alphabets and leave the rest to Qt, whose decoder
 * skips characters it does not know; strictness is therefore a separate check,
 * isCanonicalBase64Url.
 */
#include "wirereference.h"

#include <cstring>

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int urlDigit(char c)
{
    // strchr also finds the terminating NUL, which would make '\0' pass as digit 64.
    const char* found = c == '\0' ? nullptr : std::strchr(kUrlAlphabet, c);
    return found ? int(found - kUrlAlphabet) : -1;
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

QByteArray referenceToBase64Url(const QByteArray& bytes)
{
    QByteArray text = bytes.toBase64();
    const int pad = text.indexOf('=');
    if (pad >= 0)
        text.truncate(pad);
    return text.replace('+', '-').replace('/', '_');
}

QByteArray referenceFromBase64Url(const QByteArray& text)
{
    QByteArray standard = text;
    standard.replace('-', '+').replace('_', '/');
    // Lengths 5, 6, 7 and 8 get 3, 2, 1 and 0 padding characters; the outer remainder keeps a full
    // group from gaining four.
    standard.append(QByteArray((4 - standard.size() % 4) % 4, '='));
    return QByteArray::fromBase64(standard);
}

bool isCanonicalBase64Url(const QByteArray& text)
{
    if (text.size() % 4 == 1)
        return false;
    for (const char c : text) {
        if (urlDigit(c) < 0)
            return false;
    }
    if (text.isEmpty() || text.size() % 4 == 0)
        return true;
    // Two characters carry one byte and four spare bits, three carry two bytes and two spare bits.
    const int spareMask = text.size() % 4 == 2 ? 0x0F : 0x03;
    // "QQ" passes because Q is 16 and its low four bits are clear; "QR" fails because R is 17 and
    // leaves a stray bit.
    return (urlDigit(text.back()) & spareMask) == 0;
}

QList<QByteArray> completeLines(const QByteArray& stream, QByteArray* rest)
{
    QList<QByteArray> lines;
    int start = 0;
    for (int end = stream.indexOf('\n'); end >= 0; end = stream.indexOf('\n', start)) {
        // Empty lines are kept: "a\n\nb" gives "a" and an empty line, with "b" as the rest.
        lines.append(stream.mid(start, end - start));
        start = end + 1;
    }
    *rest = stream.mid(start);
    return lines;
}

QByteArray referenceTrimmed(const QByteArray& line)
{
    int begin = 0;
    int end = line.size();
    while (begin < end && isAsciiSpace(line[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}
