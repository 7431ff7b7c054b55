#include <cstring>
#include <limits>
#include <string_view>

#include "hvjsonscan.h"
#include "hvmsg.h"
#include "hvrecentname.h"

namespace {

// The header field that a fixed form holds after one of its literal runs.
enum class Slot { End, Id, Version, Name, ReqId, ErrCode, ErrText };

struct Piece
{
    std::string_view literal;
    Slot slot;
};

constexpr std::size_t kMaxPieces = 7;

// One exact text of a message type: literal bytes with the fields between them.
struct Form
{
    int32_t type;
    Piece pieces[kMaxPieces];
};

// The lines that clients send most besides requests, exactly as they write them: the C++ client
// with the keys sorted as our encoder writes them, the Python client in the order in which it
// builds them, and the short ACK without the optional keys.
constexpr Form kForms[] = {
    { ACK,
        { { R"({"err_code":)", Slot::ErrCode }, { R"(,"err_text":)", Slot::ErrText }, { R"(,"id":)", Slot::Id },
            { R"(,"name":)", Slot::Name }, { R"(,"params":{},"qiv":"2.0","req_id":)", Slot::ReqId },
            { R"(,"type":"ACK","ver":)", Slot::Version }, { "}", Slot::End } } },
    { ACK,
        { { R"({"qiv":"2.0","type":"ACK","id":)", Slot::Id }, { R"(,"ver":)", Slot::Version },
            { R"(,"name":)", Slot::Name }, { R"(,"req_id":)", Slot::ReqId }, { R"(,"err_code":)", Slot::ErrCode },
            { R"(,"err_text":)", Slot::ErrText }, { R"(,"params":{}})", Slot::End } } },
    { ACK,
        { { R"({"qiv":"2.0","type":"ACK","id":)", Slot::Id }, { R"(,"ver":)", Slot::Version },
            { R"(,"name":)", Slot::Name }, { R"(,"req_id":)", Slot::ReqId }, { "}", Slot::End } } },
    { ALI, { { R"({"qiv":"2.0","type":"ALI"})", Slot::End } } },
};

// Bytes of a string without escapes, between its quotes.
struct Span
{
    const char* at = nullptr;
    qsizetype size = 0;
};

struct Fields
{
    int32_t id = 0;
    int32_t version = 0;
    int32_t reqId = 0;
    int32_t errCode = 0;
    Span name;
    Span errText;
};

// int32 has at most ten digits; a longer number is left to the full reader.
constexpr int kMaxDigits = 10;

class Cursor
{
public:
    Cursor(const char* begin, const char* last)
        : at(begin)
        , end(last)
    {
    }

    bool atEnd() const { return at == end; }

    bool literal(std::string_view bytes)
    {
        if (static_cast<std::size_t>(end - at) < bytes.size() || std::memcmp(at, bytes.data(), bytes.size()) != 0) {
            return false;
        }
        at += bytes.size();
        return true;
    }

    // As the encoder writes an int32: an optional minus, no leading zero, no fraction or exponent.
    // Minus zero is valid JSON but never written, so it goes to the full reader too.
    bool integer(int32_t* out)
    {
        const bool negative = at != end && *at == '-';
        const char* const digits = negative ? at + 1 : at;
        const char* stop = digits;
        int64_t magnitude = 0;
        while (stop != end && stop - digits < kMaxDigits && *stop >= '0' && *stop <= '9') {
            magnitude = magnitude * 10 + (*stop - '0');
            ++stop;
        }
        if (stop == digits || (*digits == '0' && (stop - digits > 1 || negative))) {
            return false;
        }
        const int64_t value = negative ? -magnitude : magnitude;
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        *out = static_cast<int32_t>(value);
        at = stop;
        return true;
    }

    // A string that needs no handling: no escape and no control byte, so its bytes are its value.
    bool plainString(Span* out)
    {
        if (at == end || *at != '"') {
            return false;
        }
        const char* const first = at + 1;
        const char* const stop = HvJsonScan::nextToRead(first, end);
        if (stop == end || *stop != '"') {
            return false;
        }
        *out = Span { first, stop - first };
        at = stop + 1;
        return true;
    }

private:
    const char* at;
    const char* end;
};

bool readSlot(Cursor& in, Slot slot, Fields* fields)
{
    switch (slot) {
    case Slot::End:
        return in.atEnd();
    case Slot::Id:
        return in.integer(&fields->id);
    case Slot::Version:
        return in.integer(&fields->version);
    case Slot::Name:
        return in.plainString(&fields->name);
    case Slot::ReqId:
        return in.integer(&fields->reqId);
    case Slot::ErrCode:
        return in.integer(&fields->errCode);
    case Slot::ErrText:
        return in.plainString(&fields->errText);
    }
    return false;
}

bool matches(const Form& form, const QByteArray& text, Fields* fields)
{
    Cursor in(text.constData(), text.constData() + text.size());
    for (const Piece& piece : form.pieces) {
        if (!in.literal(piece.literal) || !readSlot(in, piece.slot, fields)) {
            return false;
        }
        if (piece.slot == Slot::End) {
            return true;
        }
    }
    return false;
}

} // namespace

bool HvMsg::fromCanonicalJson(const QByteArray& text)
{
    for (const Form& form : kForms) {
        Fields fields;
        if (!matches(form, text, &fields)) {
            continue;
        }
        clear();
        typeField = form.type;
        idField = fields.id;
        versionField = fields.version;
        if (fields.name.at != nullptr) {
            nameField = hvRecentName(fields.name.at, fields.name.size);
        }
        reqIdField = fields.reqId;
        errCodeField = fields.errCode;
        if (fields.errText.at != nullptr) {
            errTextField = QByteArray(fields.errText.at, static_cast<int>(fields.errText.size));
        }
        return true;
    }
    return false;
}
