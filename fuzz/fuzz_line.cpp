// The receiving side of the framing: a byte stream fed to HvLineBuffer in chunks, read with and
// without a line limit, then every line trimmed, decoded as a message line and as a message.
// Input: the first byte seeds the chunk sizes and the limit, the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

#include "fuzzcheck.h"
#include "hvwire.h"
#include "msgcheck.h"
#include "wirereference.h"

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

// The same stream read with a limit: a line within it comes out as it stands, a longer complete
// one is dropped, and an incomplete one is judged by what has arrived of it.
void checkLimitedReads(const QByteArray& stream, unsigned seed)
{
    std::minstd_rand random(seed + 2);
    const qsizetype limit = qsizetype(seed % (2 * kMaxChunk));
    QByteArray rest;
    const QList<QByteArray> expected = completeLines(stream, &rest);
    HvLineBuffer buffer;
    int complete = 0;
    int taken = 0;
    int fed = 0;
    while (fed < stream.size()) {
        const int chunk = std::min(int(random() % kMaxChunk) + 1, stream.size() - fed);
        buffer.append(stream.constData() + fed, chunk);
        complete += int(std::count(stream.constData() + fed, stream.constData() + fed + chunk, '\n'));
        fed += chunk;
        for (;;) {
            QByteArray line = "stale";
            const HvLineStatus status = buffer.takeLine(&line, limit);
            if (taken < complete) {
                const QByteArray& want = expected.at(taken++);
                const bool within = want.size() <= limit;
                FUZZ_REQUIRE(status == (within ? HvLineStatus::Line : HvLineStatus::TooLong)
                        && line == (within ? want : QByteArray()),
                    printable(stream.left(fed)));
                continue;
            }
            const qsizetype partial = fed - (stream.lastIndexOf('\n', fed - 1) + 1);
            FUZZ_REQUIRE(status == (partial > limit ? HvLineStatus::TooLong : HvLineStatus::NeedMore) && line.isEmpty(),
                printable(stream.left(fed)));
            FUZZ_REQUIRE(buffer.pending() == partial, printable(stream.left(fed)));
            break;
        }
    }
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
    const QByteArray json = msg.toJson();
    const QByteArray line = HvWire::encodeMessageLine(json);
    FUZZ_REQUIRE(line == referenceToBase64Url(HvWire::kFormatTag + json), printable(json));
    QByteArray payload;
    QByteArray content;
    FUZZ_REQUIRE(HvWire::decodeMessageLine(line, &payload, &content) == HvWire::Payload::Tagged && content == json,
        printable(line));
    HvMsg again;
    again.fromJson(content);
    FUZZ_REQUIRE(sameMsg(msg, again), printable(msg.toJson()));
}

void checkLine(const QByteArray& line)
{
    const QByteArray text = HvWire::trimmed(line);
    FUZZ_REQUIRE(text == referenceTrimmed(line), printable(line));
    QByteArray payload;
    QByteArray json;
    const HvWire::Payload kind = HvWire::decodeMessageLine(text, &payload, &json);
    checkCodec(text, payload);
    const QByteArray expected = referenceFromBase64Url(text);
    const HvWire::Payload expectedKind = expected.isEmpty() ? HvWire::Payload::Empty
        : expected.startsWith(HvWire::kFormatTag)           ? HvWire::Payload::Tagged
                                                            : HvWire::Payload::Untagged;
    FUZZ_REQUIRE(kind == expectedKind, printable(text));
    if (kind != HvWire::Payload::Tagged)
        return;
    FUZZ_REQUIRE(json == expected.mid(1), printable(text));
    HvMsg msg;
    msg.fromJson(json);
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
    checkLimitedReads(stream, data[0]);
    for (const QByteArray& line : lines)
        checkLine(line);
    checkLine(rest);
    return 0;
}
