#ifndef HVBYTEVIEW_H
#define HVBYTEVIEW_H

#include <QByteArray>

#include <cstddef>
#include <string_view>

// The bytes of a parameter's name or value as the caller holds them: a host's C string is read
// where it lies instead of being copied into a QByteArray for every call. A null C string is the
// empty text, as the C interface has always taken it. The constructors are implicit so that every
// caller that passed a QByteArray or a literal passes it unchanged.
class HvByteView
{
public:
    HvByteView(const char* text)
        : bytes(text != nullptr ? std::string_view(text) : std::string_view())
    {
    }
    HvByteView(const QByteArray& text)
        : bytes(text.constData(), static_cast<std::size_t>(text.size()))
    {
    }
    HvByteView(std::string_view text)
        : bytes(text)
    {
    }

    std::string_view view() const { return bytes; }
    const char* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }

private:
    std::string_view bytes;
};

#endif
