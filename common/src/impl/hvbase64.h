#ifndef HVBASE64_H
#define HVBASE64_H

#include <QtGlobal>

// Table-driven Base64 over plain buffers, so that callers encode and decode where the bytes lie.
namespace HvBase64 {

enum class Form {
    // Line transport: the URL-safe alphabet without pad characters; decoding also takes the
    // standard alphabet.
    Url,
    // BIN parameters: what QByteArray::toBase64() writes (standard alphabet, padded) and what
    // QByteArray::fromBase64() reads (the standard alphabet only).
    Standard,
};

qsizetype encodedSize(qsizetype size, Form form);
// Writes the encodedSize() characters of `size` bytes at `data` to `out`.
void encode(const char* data, qsizetype size, char* out, Form form);
// Decodes `size` characters at `text` into `out`, which has room for size * 3 / 4 bytes and may
// be `text` itself; characters outside the form's alphabet are skipped. Returns the byte count.
qsizetype decode(const char* text, qsizetype size, char* out, Form form);

} // namespace HvBase64

#endif
