#ifndef FUZZCHECK_H
#define FUZZCHECK_H

#include <QByteArray>

// The fuzzers' oracles: a broken property aborts, so that libFuzzer (or the replay) keeps the input.
[[noreturn]] void fuzzFail(const char* condition, const char* file, int line, const QByteArray& detail);

// The detail is built only when the condition fails: the checks run on every input.
#define FUZZ_REQUIRE(condition, detail)                                                                                \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            fuzzFail(#condition, __FILE__, __LINE__, (detail));                                                        \
    } while (0)

// Bytes as a C string literal would show them, cut to a readable length.
QByteArray printable(const QByteArray& bytes);

#endif
