#ifndef HOSTILEROWS_H
#define HOSTILEROWS_H

#include <QByteArray>
#include <QList>

#include <vector>

namespace faults {

// The line limit of the server that the rows are made for.
constexpr int kHostileLineLimit = 8192;

// Where in the protocol a row's bytes are sent.
enum class Phase { FirstLine, SecondLine, ThirdLine, Connected };

enum class Outcome {
    Refused, // the server closes the connection
    Waits, // nothing is answered; the exchange (or the link) goes on as if the bytes were not sent
    Accepted, // the bytes make the exchange themselves; in the connected phase: the link goes on
    Incomplete, // no line end: nothing is answered, nothing closed, until the client gives up
};

struct HostileRow
{
    const char* name;
    // Written one after the other, with a pause between, so each can arrive on its own.
    QList<QByteArray> chunks;
    Outcome outcome;
    // Connected phase: how many requests of the row are acknowledged and reach the host.
    int queued = 0;
};

std::vector<HostileRow> firstLineRows();
std::vector<HostileRow> secondLineRows();
std::vector<HostileRow> thirdLineRows();
std::vector<HostileRow> connectedRows();

} // namespace faults

#endif
