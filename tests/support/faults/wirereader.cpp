#include "wirereader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "hvdeadline.h"
#include "hvmsg.h"
#include "hvwire.h"

namespace faults {

namespace {

constexpr int kDoneCheckMs = 100;

} // namespace

WireReadEnd readMessagesUntil(
    int fd, int timeoutMs, const std::function<void(const HvMsg&)>& take, const std::function<bool()>& done)
{
    const HvDeadline deadline(timeoutMs);
    HvLineBuffer buffer;
    std::vector<char> chunk(1 << 16);
    while (!done()) {
        if (deadline.expired())
            return WireReadEnd::TimedOut;
        pollfd entry { fd, POLLIN, 0 };
        if (::poll(&entry, 1, std::min(deadline.remainingMs(), kDoneCheckMs)) <= 0)
            continue;
        const ssize_t received = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR))
            return WireReadEnd::Closed;
        if (received > 0)
            buffer.append(chunk.data(), received);
        // A read may end in the middle of a line; the rest waits in the buffer for the next read.
        // Lines already complete are all handed over, even if done() becomes true among them.
        for (QByteArray line; buffer.takeLine(&line);) {
            QByteArray payload;
            QByteArray json;
            HvMsg msg;
            if (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json) == HvWire::Payload::Tagged)
                msg.fromJson(json);
            take(msg);
        }
    }
    return WireReadEnd::Done;
}

// The thread is the last member, so the counts and the lock exist before run uses them.
WireReader::WireReader(int fd, int expectedAcks, int expectedResponses, int timeoutMs)
    : acksExpected(expectedAcks)
    , responsesExpected(expectedResponses)
    , readerThread(&WireReader::run, this, fd, timeoutMs)
{
}

WireReader::~WireReader()
{
    join();
}

void WireReader::join()
{
    if (readerThread.joinable())
        readerThread.join();
}

QByteArray WireReader::failure() const
{
    std::lock_guard<std::mutex> lock(failureLock);
    return failureText;
}

void WireReader::run(int fd, int timeoutMs)
{
    const WireReadEnd end = readMessagesUntil(
        fd, timeoutMs, [this](const HvMsg& msg) { take(msg); },
        [this] { return ackCount >= acksExpected && responseCount >= responsesExpected; });
    if (end == WireReadEnd::TimedOut)
        fail("timed out after " + QByteArray::number(ackCount) + " ACKs and " + QByteArray::number(responseCount)
            + " responses");
    else if (end == WireReadEnd::Closed)
        fail("connection ended after " + QByteArray::number(ackCount) + " ACKs");
}

void WireReader::take(const HvMsg& msg)
{
    if (msg.type() == ALI)
        return;
    std::atomic<int>* count = msg.type() == ACK ? &ackCount : msg.type() == RES ? &responseCount : nullptr;
    if (!count)
        return fail("unexpected message " + msg.toJson().left(200));
    // With 3 ACKs counted, the next must answer request 2 * 3 + 1 = 7.
    const int32_t expectedReqId = 2 * count->load() + 1;
    if (msg.reqId() != expectedReqId)
        fail(QByteArray(HvMsg::typeName(msg.type())) + " for " + QByteArray::number(msg.reqId()) + ", expected "
            + QByteArray::number(expectedReqId));
    // Counted even when out of order, so that one wrong answer does not keep the reader waiting
    // until the time-out.
    ++*count;
}

void WireReader::fail(const QByteArray& text)
{
    std::lock_guard<std::mutex> lock(failureLock);
    if (failureText.isEmpty())
        failureText = text;
}

} // namespace faults
