#include "wirereader.h"

#include "hvdeadline.h"
#include "hvmsg.h"
#include "hvwire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace faults {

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
    const HvDeadline deadline(timeoutMs);
    HvLineBuffer buffer;
    char chunk[65536];
    while (ackCount < acksExpected || responseCount < responsesExpected) {
        pollfd entry { fd, POLLIN, 0 };
        if (::poll(&entry, 1, deadline.remainingMs()) <= 0)
            return fail("timed out after " + QByteArray::number(ackCount) + " ACKs and "
                + QByteArray::number(responseCount) + " responses");
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR))
            return fail("connection ended after " + QByteArray::number(ackCount) + " ACKs");
        if (received > 0)
            buffer.append(chunk, received);
        for (QByteArray line; buffer.takeLine(&line);)
            take(line);
    }
}

void WireReader::take(const QByteArray& line)
{
    QByteArray payload;
    QByteArray json;
    HvMsg msg;
    if (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json) == HvWire::Payload::Tagged)
        msg.fromJson(json);
    if (msg.type() == ALI)
        return;
    std::atomic<int>* count = msg.type() == ACK ? &ackCount : msg.type() == RES ? &responseCount : nullptr;
    if (!count)
        return fail("unexpected message " + payload.left(200));
    const int32_t expectedReqId = 2 * count->load() + 1;
    if (msg.reqId() != expectedReqId)
        fail(QByteArray(HvMsg::typeName(msg.type())) + " for " + QByteArray::number(msg.reqId()) + ", expected "
            + QByteArray::number(expectedReqId));
    ++*count;
}

void WireReader::fail(const QByteArray& text)
{
    std::lock_guard<std::mutex> lock(failureLock);
    if (failureText.isEmpty())
        failureText = text;
}

} // namespace faults
