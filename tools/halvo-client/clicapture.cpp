/*
 * Turns one captured line into a message, a handshake line or an explained error.
 * decodeCapturedLine trims the line and chooses a path by its first bytes: JSON text, the raw
 * first handshake line, or Base64. Decoded Base64 that starts with a brace joins the JSON path, so
 * both forms of a message get the same checks. Failures come back as a Bad line with empty content
 * and a text for the user.
 */
#include "clicapture.h"

#include "hvclienttext.h"
#include "hvwire.h"

namespace {

// Limits how much of a bad line an error message quotes, as a captured line can be very long.
constexpr int kShownBytes = 80;

// Takes the characters of both the standard and the URL alphabet, and the padding sign at any
// position.
bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '+' || c == '/' || c == '=';
}

// True for empty text, so callers must deal with that case themselves.
bool isBase64Text(const QByteArray& text)
{
    for (const char c : text) {
        if (!isBase64Char(c)) {
            return false;
        }
    }
    return true;
}

CliCapturedLine captured(CliCaptured kind, const QByteArray& content, const QByteArray& error = QByteArray())
{
    CliCapturedLine line;
    line.kind = kind;
    line.content = content;
    line.error = error;
    return line;
}

CliCapturedLine bad(const QByteArray& error)
{
    return captured(CliCaptured::Bad, QByteArray(), error);
}

CliCapturedLine fromJson(const QByteArray& json)
{
    CliCapturedLine line = captured(CliCaptured::Message, json);
    HvDecodeFault fault;
    line.msg.fromJson(json, &fault);
    // An empty record is the sign of failure; `fault` then supplies the reason, and the
    // half-filled line is dropped.
    return line.msg.isEmpty() ? bad(HvClientText::notAMessage(fault, json)) : line;
}

// The first handshake line is raw: the protocol prefix, then the format tag alone, encoded.
CliCapturedLine fromFirstHandshakeLine(const QByteArray& line)
{
    const QByteArray encoded = line.mid(int(qstrlen(HvWire::kProtocolPrefix)));
    // The alphabet is checked first, so a stray character is refused whatever the decoder would do
    // with it. An empty remainder passes that check but fails the comparison with the one-byte
    // tag.
    if (!isBase64Text(encoded) || HvWire::fromBase64Url(encoded) != QByteArray(1, HvWire::kFormatTag)) {
        return bad("a line starting with " + QByteArray(HvWire::kProtocolPrefix) + " carries the format tag alone, not "
            + HvClientText::quoted(encoded.left(kShownBytes)));
    }
    return captured(CliCaptured::Handshake, line);
}

CliCapturedLine fromBase64(const QByteArray& line)
{
    if (!isBase64Text(line)) {
        return bad("neither Base64url nor JSON: " + HvClientText::quoted(line.left(kShownBytes)));
    }
    QByteArray payload;
    QByteArray content;
    switch (HvWire::decodeMessageLine(line, &payload, &content)) {
    case HvWire::Payload::Empty:
        return bad("no bytes in " + HvClientText::quoted(line.left(kShownBytes)));
    case HvWire::Payload::Untagged:
        // Without a tag, the whole payload is the content.
        content = payload;
        break;
    case HvWire::Payload::Tagged:
        // `content` is a view into `payload`, which ends here.
        content = QByteArray(content.constData(), content.size());
        break;
    }
    if (content.startsWith('{')) {
        return fromJson(content);
    }
    if (content == HvWire::kProtocolRevision) {
        return captured(CliCaptured::Handshake, content);
    }
    return bad(
        "carries neither a message nor the protocol revision: " + HvClientText::quoted(content.left(kShownBytes)));
}

} // namespace

CliCapturedLine decodeCapturedLine(const QByteArray& line)
{
    const QByteArray text = HvWire::trimmed(line);
    if (text.isEmpty()) {
        // The default kind is Empty, so a blank line is not an error.
        return {};
    }
    // A brace is in neither Base64 alphabet, so this test cannot catch an encoded line.
    if (text.startsWith('{')) {
        return fromJson(text);
    }
    // Must come before the Base64 path, which would treat the prefix as part of the encoded text.
    if (text.startsWith(HvWire::kProtocolPrefix)) {
        return fromFirstHandshakeLine(text);
    }
    return fromBase64(text);
}
