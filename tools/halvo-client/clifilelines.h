#ifndef CLIFILELINES_H
#define CLIFILELINES_H

#include <QByteArray>

#include <cstdio>

// The lines of a file or of the standard input, one at a time, so that a long capture takes
// no more memory than its longest line.
class CliFileLines
{
public:
    CliFileLines() = default;
    CliFileLines(const CliFileLines&) = delete;
    CliFileLines& operator=(const CliFileLines&) = delete;
    ~CliFileLines();

    // path empty or "-": the standard input. False, with the reason in *error, when the file
    // cannot be opened.
    bool open(const QByteArray& path, QByteArray* error);
    // The next line without its line feed (a last line without one included); false at the
    // end, or on a read error, which *error then describes.
    bool next(QByteArray* line, QByteArray* error);
    // "the standard input" or the path, for messages.
    QByteArray name() const;

private:
    std::FILE* file = nullptr;
    bool ownsFile = false;
    QByteArray path;
    char* buffer = nullptr;
    std::size_t capacity = 0;
};

#endif
