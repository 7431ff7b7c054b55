/*
 * Gathers outgoing lines in one buffer and hands them over in a single write. The timer started by
 * the first line into an empty buffer measures both the staleness limit and the hold for an
 * answer.
 */
#include "hvslinebatch.h"

#include <QIODevice>

#include "hvwire.h"

namespace {

// Room for a batch of ordinary lines, so that batches do not reallocate as they grow.
constexpr int kCapacity = 16 * 1024;

} // namespace

void HvLineBatch::append(const QByteArray& content, bool encode)
{
    if (lines.isEmpty()) {
        since.start();
    }
    if (encode) {
        HvWire::appendBase64Url(lines, content);
    } else {
        lines.append(content);
    }
    lines.append('\n');
}

bool HvLineBatch::isStale() const
{
    return !lines.isEmpty() && since.nsecsElapsed() >= kMaxDelayNs;
}

qint64 HvLineBatch::answerHoldLeftNs() const
{
    if (!answerExpected || lines.isEmpty()) {
        return 0;
    }
    // With 30 µs elapsed 70 µs remain; from 100 µs on the result is 0.
    return qMax(qint64 { 0 }, kAckHoldNs - since.nsecsElapsed());
}

qint64 HvLineBatch::flushTo(QIODevice& device)
{
    const qint64 written = device.write(lines);
    // The lines go even when the write failed, so the caller cannot retry them.
    discard();
    return written;
}

void HvLineBatch::reset()
{
    answerExpected = false;
    lines.clear();
    lines.reserve(kCapacity);
}
