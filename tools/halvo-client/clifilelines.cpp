/*
 * Reads a file or the standard input line by line through one buffer that getline enlarges as
 * needed. open must succeed before next is called.
 */
#include "clifilelines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hverrno.h"

CliFileLines::~CliFileLines()
{
    std::free(buffer);
    // The standard input is not ours to close.
    if (ownsFile) {
        std::fclose(file);
    }
}

bool CliFileLines::open(const QByteArray& filePath, QByteArray* error)
{
    path = filePath;
    if (path.isEmpty() || path == "-") {
        file = stdin;
        return true;
    }
    file = std::fopen(path.constData(), "rb");
    if (file == nullptr) {
        *error = "cannot open " + path + ": " + hvErrnoText(errno);
        return false;
    }
    ownsFile = true;
    return true;
}

bool CliFileLines::next(QByteArray* line, QByteArray* error)
{
    // Keeps an older error code out of the message below.
    errno = 0;
    const ssize_t length = ::getline(&buffer, &capacity, file);
    if (length < 0) {
        // getline returns -1 at the end of the file too; *error is left untouched then.
        if (std::ferror(file)) {
            *error = "cannot read " + name() + ": " + hvErrnoText(errno);
        }
        return false;
    }
    const bool hasFeed = length > 0 && buffer[length - 1] == '\n';
    *line = QByteArray(buffer, int(hasFeed ? length - 1 : length));
    return true;
}

QByteArray CliFileLines::name() const
{
    return path.isEmpty() || path == "-" ? QByteArray("the standard input") : path;
}
