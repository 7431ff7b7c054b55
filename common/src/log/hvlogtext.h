#ifndef HVLOGTEXT_H
#define HVLOGTEXT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// Text of log entries built where the statement runs: most entries are short, so they are made
// without an allocation and copied once, into the queue; a longer text moves to the heap once.
template <std::size_t InlineSize> class HvLogText
{
public:
    HvLogText() = default;
    HvLogText(const HvLogText&) = delete;
    HvLogText& operator=(const HvLogText&) = delete;

    void append(const char* data, std::size_t length)
    {
        if (!spilled) {
            if (length <= InlineSize - used) {
                std::memcpy(local + used, data, length);
                used += length;
                return;
            }
            heap.reserve(2 * (used + length));
            heap.assign(local, used);
            spilled = true;
        }
        heap.append(data, length);
    }
    void append(std::string_view part) { append(part.data(), part.size()); }
    void push_back(char byte) { append(&byte, 1); }

    std::string_view view() const { return spilled ? std::string_view(heap) : std::string_view(local, used); }

private:
    char local[InlineSize];
    std::size_t used = 0;
    bool spilled = false;
    std::string heap;
};

#endif
