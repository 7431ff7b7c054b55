/*
 * Agrees on the protocol and its version in three exchanges, each of which writes one line and
 * reads one line back. The first two compare the answer with the line sent; the third decodes it
 * as a message and checks the version the server picked. handshake runs them in order and stops at
 * the first failure, while exchangeLine gives them a shared way to report a server that hangs up.
 */
#include "hvclient.h"
#include "hvclienttext.h"
#include "hvwire.h"

namespace {

const char* const kVersionName = "version";

// Encoding an empty payload leaves just the format tag, so the line is the plain prefix followed
// by the encoded tag.
QByteArray firstLine()
{
    return HvWire::kProtocolPrefix + HvWire::encodeMessageLine(QByteArray());
}

QByteArray revisionLine()
{
    return HvWire::encodeMessageLine(HvWire::kProtocolRevision);
}

// Why the version a server agreed on cannot be taken; empty when it can. 0 stands for no common
// version, so it is never agreed, even when offered.
QByteArray refusedVersion(int32_t agreed, const QVector<int32_t>& versions)
{
    if (agreed == 0) {
        return "exchange 3: the server agreed on version 0, which means none";
    }
    // With 1 and 2 offered, an answer of 3 is refused here, because the caller has said nothing
    // about being able to speak it.
    if (!versions.contains(agreed)) {
        return "exchange 3: the server agreed on version " + QByteArray::number(agreed) + ", which was not offered ("
            + HvClientText::versionList(versions) + ")";
    }
    return QByteArray();
}

} // namespace

HvClientStatus HvClient::exchange1(int timeoutMs)
{
    QByteArray answer;
    const HvClientStatus status = exchangeLine(1, firstLine(), &answer, timeoutMs);
    // The answer arrives trimmed from readLine, so a carriage return before the line feed does no
    // harm; otherwise the match is exact. The quoted part is cut to 80 bytes to keep the error
    // text short.
    if (status == HvClientStatus::Ok && answer != firstLine()) {
        return protocolError("exchange 1: unexpected answer " + HvClientText::quoted(answer.left(80)));
    }
    return status;
}

HvClientStatus HvClient::exchange2(int timeoutMs)
{
    QByteArray answer;
    const HvClientStatus status = exchangeLine(2, revisionLine(), &answer, timeoutMs);
    if (status == HvClientStatus::Ok && answer != revisionLine()) {
        return protocolError("exchange 2: unexpected answer " + HvClientText::quoted(answer.left(80)));
    }
    return status;
}

HvClientStatus HvClient::exchange3(
    const QVector<int32_t>& versions, int32_t* agreedVersion, int timeoutMs, int32_t srqId)
{
    HvMsg request = HvClientMsg::makeServiceRequest(srqId, 0, kVersionName);
    // Creates the parameter before the items are added, so an empty list of versions is still sent
    // as an empty array and not left out.
    request.setEmptyArray(kVersionName);
    for (const int32_t version : versions) {
        request.addArrayItemI32(kVersionName, version);
    }
    QByteArray line;
    // Goes through exchangeLine and not sendMsg, so that a hang-up here is reported as Refused as
    // in the first two exchanges. The line is encoded already and is written as it stands.
    HvClientStatus status = exchangeLine(3, HvWire::encodeMessageLine(request.toJson()), &line, timeoutMs);
    HvMsg answer;
    if (status == HvClientStatus::Ok) {
        status = decodeMsg(line, &answer, nullptr);
    }
    if (status != HvClientStatus::Ok) {
        return status;
    }
    int32_t err = 0;
    const int32_t agreed = answer.getParamI32(kVersionName, &err);
    // The version read above counts for nothing until err is known to be 0. The reqId check ties
    // the answer to this SRQ and not to another one.
    if (answer.type() != SRS || answer.reqId() != srqId || err != 0) {
        return protocolError("exchange 3: unexpected answer " + answer.toJson().left(200));
    }
    const QByteArray refusal = refusedVersion(agreed, versions);
    if (!refusal.isEmpty()) {
        return protocolError(refusal);
    }
    // Set after the last check, so a refused answer leaves both the stored version and
    // *agreedVersion untouched.
    negotiatedVersion = agreed;
    if (agreedVersion != nullptr) {
        *agreedVersion = agreed;
    }
    return HvClientStatus::Ok;
}

HvClientStatus HvClient::handshake(
    const QVector<int32_t>& versions, int32_t* agreedVersion, int timeoutMs, int* failedExchange)
{
    // Names the exchange being tried, and so the failed one: if the second times out, exchange is
    // 2, the third is skipped and *failedExchange becomes 2. It is turned into 0 when all three
    // succeed.
    int exchange = 1;
    HvClientStatus status = exchange1(timeoutMs);
    if (status == HvClientStatus::Ok) {
        exchange = 2;
        status = exchange2(timeoutMs);
    }
    if (status == HvClientStatus::Ok) {
        exchange = 3;
        status = exchange3(versions, agreedVersion, timeoutMs);
    }
    if (failedExchange != nullptr) {
        *failedExchange = status == HvClientStatus::Ok ? 0 : exchange;
    }
    return status;
}

HvClientStatus HvClient::exchangeLine(int exchange, const QByteArray& line, QByteArray* answer, int timeoutMs)
{
    HvClientStatus status = writeLine(line, false);
    if (status == HvClientStatus::Ok) {
        status = readLine(answer, timeoutMs);
    }
    // Covers a close noticed while writing as well as while reading. The socket's text is replaced
    // by one that names the exchange.
    if (status == HvClientStatus::Closed) {
        lastErrorText = "the server closed the connection in exchange " + QByteArray::number(exchange);
        return HvClientStatus::Refused;
    }
    return status;
}
