// The handshake: the wire-protocol prefix and revision, then the choice of a user-protocol version.
#include "hvshandshake.h"

#include <algorithm>
#include <cstring>

#include "hvlog.h"
#include "hvwire.h"

namespace {

// Feeds the log lines and the refusal text. The separator goes before each element but the first,
// so {3, 1} gives "3, 1" and an empty list gives an empty text.
QByteArray joined(const QList<int32_t>& values)
{
    QByteArray text;
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += QByteArray::number(values[i]);
    }
    return text;
}

// Any result but Done goes out this way, Waiting included, with an empty answer, so a caller has
// to look at `result` before it uses `answer`.
HvHandshake::Step failed(int32_t result)
{
    return { result, QByteArray() };
}

// An encoded line, decoded: Done when it carries the format tag, `content` then being what follows
// it (a view into `payload`).
struct Decoded
{
    int32_t result;
    QByteArray payload;
    QByteArray content;
};

// `payload` is returned next to `content` because it owns the bytes that the view points to;
// handing back `content` alone would leave it dangling.
Decoded decodeTagged(const QByteArray& line)
{
    Decoded decoded { HvHandshake::Done, QByteArray(), QByteArray() };
    switch (HvWire::decodeMessageLine(line, &decoded.payload, &decoded.content)) {
    case HvWire::Payload::Empty:
        // An empty payload is not an error: Waiting is positive, unlike the refusals, and tells
        // the caller that this line decided nothing.
        decoded.result = HvHandshake::Waiting;
        break;
    case HvWire::Payload::Untagged:
        decoded.result = HvHandshake::NoFormatTag;
        break;
    case HvWire::Payload::Tagged:
        break;
    }
    return decoded;
}

} // namespace

// Replaces the whole list and leaves `agreed` alone. With count 4 and {3, 2, 0, 5} the loop stops
// at the 0 and keeps 3 and 2. Leaving out 0 matters because chooseCommonVersion returns 0 for
// "none".
void HvHandshake::setSupportedVersions(int32_t count, const int32_t* versions)
{
    supportedVersions.clear();
    for (int32_t i = 0; i < count && versions[i] > 0; ++i) {
        supportedVersions.append(versions[i]);
    }
}

// The order of the exchanges is the caller's to keep: this object does not remember which one is
// due. The last return serves a value outside the enumeration.
HvHandshake::Step HvHandshake::step(Exchange exchange, const QByteArray& line)
{
    switch (exchange) {
    case Exchange::Prefix:
        return checkPrefix(line);
    case Exchange::Revision:
        return checkRevision(line);
    case Exchange::Version:
        return doCheckServerHandshakeCommandVersionReqIsRecieved(line);
    }
    return failed(ReadFailed);
}

HvHandshake::Step HvHandshake::checkPrefix(const QByteArray& line)
{
    // The first line is raw: the prefix, then the format tag alone, encoded.
    if (!line.startsWith(HvWire::kProtocolPrefix)) {
        return failed(ReadFailed);
    }
    // What follows the raw prefix is decoded by itself. A line that ends right after the prefix is
    // refused as NoFormatTag here, even where decodeTagged would say Waiting, and so is a tag with
    // content behind it.
    const Decoded tag = decodeTagged(line.mid(int(std::strlen(HvWire::kProtocolPrefix))));
    if (tag.result != Done || !tag.content.isEmpty()) {
        return failed(NoFormatTag);
    }
    return { Done, HvWire::kProtocolPrefix + HvWire::encodeMessageLine(QByteArray()) };
}

HvHandshake::Step HvHandshake::checkRevision(const QByteArray& line)
{
    const Decoded revision = decodeTagged(line);
    // Passes Waiting on as well as NoFormatTag, so a step that is not Done need not be a refusal.
    if (revision.result != Done) {
        return failed(revision.result);
    }
    if (revision.content != HvWire::kProtocolRevision) {
        return failed(BadContent);
    }
    return { Done, HvWire::encodeMessageLine(HvWire::kProtocolRevision) };
}

// The checks go from the outside in: tag, message, type, name, array, numbers, common version.
// Each has a result of its own, which refusal() turns into words. A request that fails at any of
// them leaves the agreed version and the stored request of the last success in place.
HvHandshake::Step HvHandshake::doCheckServerHandshakeCommandVersionReqIsRecieved(const QByteArray& line)
{
    const Decoded json = decodeTagged(line);
    if (json.result != Done) {
        return failed(json.result);
    }
    HvMsg request;
    request.fromJson(json.content);
    if (request.isEmpty()) {
        return failed(BadContent);
    }
    if (request.type() != SRQ) {
        return failed(NotServiceRequest);
    }
    if (request.name() != "version") {
        return failed(NotVersionRequest);
    }
    if (!request.isArray("version")) {
        return failed(VersionsNotArray);
    }
    const int32_t result = doChooseVersion(request);
    if (result != Done) {
        return failed(result);
    }
    // Stored only once a version is agreed, then used to build the response, whose "version"
    // parameter carries the single number chosen.
    handshakeRequest = request;
    HvMsg answer;
    answer.makeServiceResponse(handshakeRequest, 0, QByteArray());
    answer.setParamI32("version", agreed);
    return { Done, HvWire::encodeMessageLine(answer.toJson()) };
}

// Collects the client's numbers and stores the choice in `agreed` on success only. One error
// variable serves the size and the items: a failure in either ends the loop and gives
// VersionNotNumber.
int32_t HvHandshake::doChooseVersion(const HvMsg& request)
{
    int32_t e = 0;
    const int32_t count = request.getArraySize("version", &e);
    QList<int32_t> offered;
    for (int32_t i = 0; i < count && e == 0; ++i) {
        offered.append(request.getArrayItemI32("version", i, &e));
    }
    if (e != 0) {
        return VersionNotNumber;
    }
    // Kept before the choice is made, because refusal() quotes this list when there is no common
    // version. A list with a bad item returns earlier and does not replace it.
    offeredVersions = offered;
    int32_t status = -1;
    const int32_t chosen = chooseCommonVersion(supportedVersions, offered, &status);
    if (status == 0 && chosen != 0) {
        agreed = chosen;
        return Done;
    }
    HV_LOG(WARNING, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved")
        << "Incompatible command protocol version";
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved")
        << "Supported: " << joined(supportedVersions);
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved") << "Suggested: " << joined(offered);
    return NoCommonVersion;
}

// The same result can need different words: ReadFailed in the Prefix exchange means that the
// prefix was missing. For NoCommonVersion the text is built from both member lists, so it must be
// asked for before another request or setSupportedVersions changes them.
QByteArray HvHandshake::refusal(Exchange exchange, int32_t result) const
{
    switch (result) {
    case ReadFailed:
        return exchange == Exchange::Prefix ? R"(First handshake line does not start with "qiv_")"
                                            : "Handshake line could not be read";
    case NoFormatTag:
        return exchange == Exchange::Prefix ? R"(First handshake line is not "qiv_" and the format tag alone)"
                                            : R"(Handshake line lacks the format tag "a")";
    case BadContent:
        if (exchange == Exchange::Revision) {
            return QByteArray("Handshake line is not the revision ") + HvWire::kProtocolRevision;
        }
        return "Version request is not a message";
    case NotServiceRequest:
        return "Version request is not an SRQ message";
    case NotVersionRequest:
        return R"(Service request is not named "version")";
    case VersionsNotArray:
        return R"(Version request's "version" is not an array)";
    case VersionNotNumber:
        return "Version request offers a version that is not a number";
    case NoCommonVersion:
        return "No user-protocol version in common: the host supports " + joined(supportedVersions)
            + ", the client offers " + joined(offeredVersions);
    default:
        return "Handshake refused (" + QByteArray::number(result) + ")";
    }
}

// Sorts copies, so the callers' lists keep their order, and walks the host's from the largest
// down; the first match is therefore the largest common version. Host {1, 3, 5} and client {4, 3,
// 1}: 5 has no match, 3 has, and 3 is returned. Duplicates change nothing.
int32_t HvHandshake::chooseCommonVersion(
    const QList<int32_t>& hostVersions, const QList<int32_t>& clientVersions, int32_t* status)
{
    QList<int32_t> host = hostVersions;
    QList<int32_t> client = clientVersions;
    std::sort(host.begin(), host.end());
    std::sort(client.begin(), client.end());
    int32_t chosen = 0;
    for (auto h = host.crbegin(); h != host.crend() && chosen == 0; ++h) {
        for (auto c = client.crbegin(); c != client.crend(); ++c) {
            if (*c == *h) {
                chosen = *h;
                break;
            }
        }
    }
    if (status != nullptr) {
        *status = chosen != 0 ? 0 : -1;
    }
    return chosen;
}
