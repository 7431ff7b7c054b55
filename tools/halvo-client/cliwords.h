#ifndef CLIWORDS_H
#define CLIWORDS_H

#include <QByteArray>
#include <QList>

// Splits an input line into words the way a shell would, so that a line can be copied to and
// from a command line: white space separates words, '...' keeps everything as it is, "..."
// and unquoted text take a backslash as "the next character as it is". False, with a reason
// in *error, for an unterminated quote.
bool splitWords(const QByteArray& line, QList<QByteArray>* words, QByteArray* error);

#endif
