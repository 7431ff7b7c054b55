#ifndef WIREREADER_H
#define WIREREADER_H

#include <QByteArray>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class HvMsg;

namespace faults {

enum class WireReadEnd { Done, Closed, TimedOut };

// Reads what the server sends on a client's descriptor, without the client object, and hands each
// message to `take` (a line that holds none as the empty record). Stops once `done()` holds, which
// is checked after each read and at least every 100 ms, when the connection ends, or after
// `timeoutMs`.
WireReadEnd readMessagesUntil(
    int fd, int timeoutMs, const std::function<void(const HvMsg&)>& take, const std::function<bool()>& done);

// Reads what the server sends on a client's descriptor in a thread of its own, so that another
// thread can go on writing through the client object. Counts the ACKs and RESs and checks that
// each kind answers the requests 1, 3, 5, ... in order. Stops once both counts are reached, when
// the connection ends, or after `timeoutMs`.
class WireReader
{
public:
    WireReader(int fd, int expectedAcks, int expectedResponses, int timeoutMs);
    ~WireReader();
    WireReader(const WireReader&) = delete;
    WireReader& operator=(const WireReader&) = delete;

    void join();
    int acks() const { return ackCount.load(); }
    int responses() const { return responseCount.load(); }
    // Empty while everything read was as expected.
    QByteArray failure() const;

private:
    void run(int fd, int timeoutMs);
    void take(const HvMsg& msg);
    void fail(const QByteArray& text);

    const int acksExpected;
    const int responsesExpected;
    std::atomic<int> ackCount { 0 };
    std::atomic<int> responseCount { 0 };
    mutable std::mutex failureLock;
    QByteArray failureText;
    std::thread readerThread;
};

} // namespace faults

#endif
