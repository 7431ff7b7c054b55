// The receiving side of the framing: a byte stream fed to HvLineBuffer in chunks, then every line
// trimmed, Base64url-decoded, checked for the format tag and decoded as a message.
// Input: the first byte seeds the chunk sizes, the rest is the stream.
#include "fuzzcheck.h"
#include "hvwire.h"
#include "msgcheck.h"
#include "wirereference.h"

#include <cstddef>
#include <cstdint>
#include <random>

namespace {

constexpr int kMaxChunk = 64;

// Feeds the stream in chunks of pseudo-random size, taking lines out now and then, and holds the
// buffer's bookkeeping to the stream after every step.
QList<QByteArray> linesThroughBuffer(const QByteArray& stream, unsigned seed)
{
    std::minstd_rand random(seed + 1);
    HvLineBuffer buffer;
    QList<QByteArray> lines;
    qsizetype consumed = 0;
    int fed = 0;
    while (fed < stream.size()) {
        const int chunk = std::min(int(random() % kMaxChunk) + 1, stream.size() - fed);
        buffer.append(stream.constData() + fed, chunk);
        fed += chunk;
        const bool drain = random() % 3 != 0 || fed == stream.size();
        QByteArray line;
        while (drain && buffer.takeLine(&line)) {
            lines.append(line);
            consumed += line.size() + 1;
        }
        const int lastFeed = stream.lastIndexOf('\n', fed - 1);
        FUZZ_REQUIRE(buffer.pending() == fed - consumed, printable(stream.left(fed)));
        FUZZ_REQUIRE(buffer.partialLineLength() == fed - (lastFeed + 1), printable(stream.left(fed)));
        FUZZ_REQUIRE(buffer.hasLine() == (lastFeed >= consumed), printable(stream.left(fed)));
    }
    QByteArray line;
    FUZZ_REQUIRE(!buffer.takeLine(&line) && line.isEmpty(), printable(stream));
    buffer.clear();
    FUZZ_REQUIRE(buffer.pending() == 0 && !buffer.hasLine(), printable(stream));
    return lines;
}

void checkCodec(const QByteArray& text, const QByteArray& payload)
{
    FUZZ_REQUIRE(payload == referenceFromBase64Url(text), printable(text));
    const QByteArray encoded = HvWire::toBase64Url(payload);
    FUZZ_REQUIRE(encoded == referenceToBase64Url(payload), printable(payload));
    FUZZ_REQUIRE(HvWire::fromBase64Url(encoded) == payload, printable(payload));
    FUZZ_REQUIRE(!isCanonicalBase64Url(text) || encoded == text, printable(text));
}

// A decoded message framed again must read back as the same message.
void checkReframed(const HvMsg& msg)
{
    const QByteArray line = HvWire::toBase64Url(HvWire::prependFormatTag(msg.toJson()));
    const QByteArray payload = HvWire::fromBase64Url(line);
    FUZZ_REQUIRE(!payload.isEmpty() && payload[0] == HvWire::kFormatTag, printable(line));
    HvMsg again;
    again.fromJson(payload.mid(1));
    FUZZ_REQUIRE(sameMsg(msg, again), printable(msg.toJson()));
}

void checkLine(const QByteArray& line)
{
    const QByteArray text = HvWire::trimmed(line);
    FUZZ_REQUIRE(text == referenceTrimmed(line), printable(line));
    const QByteArray payload = HvWire::fromBase64Url(text);
    checkCodec(text, payload);
    if (payload.isEmpty() || payload[0] != HvWire::kFormatTag)
        return;
    HvMsg msg;
    msg.fromJson(payload.mid(1));
    if (msg.isEmpty())
        return;
    checkDecodedMsg(msg);
    checkReframed(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    QByteArray rest;
    const QList<QByteArray> expected = completeLines(stream, &rest);
    const QList<QByteArray> lines = linesThroughBuffer(stream, data[0]);
    FUZZ_REQUIRE(lines == expected, printable(stream));
    for (const QByteArray& line : lines)
        checkLine(line);
    checkLine(rest);
    return 0;
}
