/*
 * Splits a line into words in one pass over its characters; quote holds the quote character that
 * is open, or 0 outside quotes.
 */
#include "cliwords.h"

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

bool splitWords(const QByteArray& line, QList<QByteArray>* words, QByteArray* error)
{
    words->clear();
    QByteArray word;
    // Kept apart from word because a quoted empty word counts: a '' b gives three words, the
    // middle one empty.
    bool inWord = false;
    char quote = 0;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word.append(c);
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            word.append(line.at(++i));
            inWord = true;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word.append(c);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (isSpace(c)) {
            if (inWord) {
                words->append(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (quote != 0) {
        *error = QByteArray("unterminated ") + quote + " quote";
        return false;
    }
    if (inWord) {
        words->append(word);
    }
    return true;
}
