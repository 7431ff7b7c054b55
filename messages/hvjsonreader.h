#ifndef HVJSONREADER_H
#define HVJSONREADER_H

#include <picojson.h>
#include <string>

#include "hvjsonscan.h"

// picojson's reader, given a byte cursor of our own type so that its input and its string
// scanner can be replaced for that type: plain runs of a string are appended at once instead of
// byte by byte. What is accepted, and the values built, stay exactly picojson's.
struct HvJsonCursor
{
    const char* at;
};

namespace picojson {

template <> class input<HvJsonCursor>
{
public:
    input(const HvJsonCursor& first, const HvJsonCursor& last)
        : cur_(first.at)
        , end_(last.at)
    {
    }

    int getc()
    {
        if (consumed_) {
            if (*cur_ == '\n') {
                ++line_;
            }
            ++cur_;
        }
        if (cur_ == end_) {
            consumed_ = false;
            return -1;
        }
        consumed_ = true;
        return *cur_ & 0xff;
    }

    void ungetc() { consumed_ = false; }

    HvJsonCursor cur() const { return HvJsonCursor { consumed_ ? cur_ + 1 : cur_ }; }
    int line() const { return line_; }

    void skip_ws()
    {
        for (;;) {
            const int ch = getc();
            if (!(ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
                ungetc();
                break;
            }
        }
    }

    bool expect(const int expected)
    {
        skip_ws();
        if (getc() != expected) {
            ungetc();
            return false;
        }
        return true;
    }

    bool match(const std::string& pattern)
    {
        for (const char c : pattern) {
            if (getc() != c) {
                ungetc();
                return false;
            }
        }
        return true;
    }

    // The next unread byte, for a scanner that takes several at once, and where it stopped.
    const char* position()
    {
        if (consumed_) {
            if (*cur_ == '\n') {
                ++line_;
            }
            ++cur_;
            consumed_ = false;
        }
        return cur_;
    }
    const char* end() const { return end_; }
    void seek(const char* at) { cur_ = at; }

private:
    const char* cur_;
    const char* end_;
    bool consumed_ = false;
    int line_ = 1;
};

// picojson's string rule: a control byte or the end of the text fails, '"' ends the string,
// a backslash starts one of picojson's escapes; every other byte is taken as it is.
template <> inline bool _parse_string<std::string, HvJsonCursor>(std::string& out, input<HvJsonCursor>& in)
{
    for (;;) {
        const char* run = in.position();
        const char* stop = HvJsonScan::nextToRead(run, in.end());
        out.append(run, static_cast<std::size_t>(stop - run));
        in.seek(stop);
        int ch = in.getc();
        if (ch < ' ') {
            in.ungetc();
            return false;
        }
        if (ch == '"') {
            return true;
        }
        if ((ch = in.getc()) == -1) {
            return false;
        }
        switch (ch) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
            if (!_parse_codepoint(out, in)) {
                return false;
            }
            break;
        default:
            return false;
        }
    }
}

} // namespace picojson

#endif
