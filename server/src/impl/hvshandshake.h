#ifndef HVSHANDSHAKE_H
#define HVSHANDSHAKE_H

#include <QByteArray>
#include <QList>

#include <cstdint>

#include "hvmsg.h"

// The server's side of the handshake: the wire-protocol prefix and revision, then the choice of
// the user-protocol version. Each exchange is one line of the client's and one answer; a step
// judges the line and gives the answer, or why there is none. The agreed version outlives the
// connection: only the next successful version exchange replaces it.
class HvHandshake
{
public:
    // Outcomes of one handshake line; the negative ones are the error codes that the log shows.
    enum Result : int32_t {
        Done = 0,
        Waiting = 1,
        ReadFailed = -1,
        NoFormatTag = -2,
        // The second line is not the revision; the third is not a message.
        BadContent = -3,
        NotServiceRequest = -4,
        NotVersionRequest = -5,
        NoCommonVersion = -6,
        VersionsNotArray = -7,
        VersionNotNumber = -8,
    };

    enum class Exchange {
        Prefix,
        Revision,
        Version,
    };

    struct Step
    {
        int32_t result;
        // When the result is Done: the answer as its line goes on the wire, without the line feed.
        QByteArray answer;
    };

    // The host's versions, in its order; those after the first that is not positive are left out.
    void setSupportedVersions(int32_t count, const int32_t* versions);
    // Judges one trimmed line of the client's, as it came, in `exchange`.
    Step step(Exchange exchange, const QByteArray& line);
    int32_t agreedVersion() const { return agreed; }
    // Why `exchange` refused a line with `result`, in words (with the versions, when none agreed).
    QByteArray refusal(Exchange exchange, int32_t result) const;

    // The largest version in both lists, 0 for none; `status` (if given) 0 when there is one, else -1.
    static int32_t chooseCommonVersion(
        const QList<int32_t>& hostVersions, const QList<int32_t>& clientVersions, int32_t* status);

private:
    static Step checkPrefix(const QByteArray& line);
    static Step checkRevision(const QByteArray& line);
    // The spelling is the required name: the log labels the version check with it.
    Step doCheckServerHandshakeCommandVersionReqIsRecieved(const QByteArray& line);
    int32_t doChooseVersion(const HvMsg& request);

    QList<int32_t> supportedVersions;
    // The client's accepted version request, which the answer echoes.
    HvMsg handshakeRequest;
    int32_t agreed = 0;
    // The versions of the last version request, for the words of a refusal.
    QList<int32_t> offeredVersions;
};

#endif
