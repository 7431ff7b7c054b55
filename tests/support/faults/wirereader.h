#ifndef WIREREADER_H
#define WIREREADER_H

#include <QByteArray>

#include <atomic>
#include <mutex>
#include <thread>

namespace faults {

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
    int acks() const { return m_acks.load(); }
    int responses() const { return m_responses.load(); }
    // Empty while everything read was as expected.
    QByteArray failure() const;

private:
    void run(int fd, int timeoutMs);
    void take(const QByteArray& line);
    void fail(const QByteArray& text);

    const int m_expectedAcks;
    const int m_expectedResponses;
    std::atomic<int> m_acks { 0 };
    std::atomic<int> m_responses { 0 };
    mutable std::mutex m_failureLock;
    QByteArray m_failure;
    std::thread m_thread;
};

} // namespace faults

#endif
