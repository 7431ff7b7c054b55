// hv_reference_driver [--tls-ca FILE [--tls-cert FILE --tls-key FILE]] SCENARIO PORT [VERSIONS]:
// runs one scenario with the reference client against 127.0.0.1:PORT and prints its outcome as
// one JSON line.
//
//   handshake VERSIONS  {"outcome": ok|closed|unexpected|timeout|cannot_connect, "exchange": N, "version": V}
//   pipeline N          N requests written before any answer is read, then their answers
//   signal              the first SIG, acknowledged, then the answer to a request named "done"
//
// A message is [type, id, req_id, version, name, err_code, {name: [KIND, value]}], BIN values in
// hex, arrays as lists of [KIND, value].

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "hvclient.h"
#include "hvclientmsg.h"
#include "hvclienttls.h"
#include "hvmsg.h"

namespace {

constexpr int kStepTimeoutMs = 10000;
// Used by the handshake scenario, where running out of time is a reported outcome; the other
// scenarios fail after kStepTimeoutMs.
constexpr int kHandshakeTimeoutMs = 1000;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

picojson::value text(const QByteArray& bytes)
{
    return picojson::value(bytes.toStdString());
}

picojson::value number(int64_t value)
{
    // The JSON number is a double, which holds integers exactly up to 2^53 in magnitude.
    return picojson::value(static_cast<double>(value));
}

picojson::value typed(const char* kind, picojson::value value)
{
    return picojson::value(picojson::array { picojson::value(kind), std::move(value) });
}

// Renders one array element as [KIND, value]. The caller passes the kind of the whole array, since
// that decides which typed getter applies; a kind without a getter here gives JSON null.
picojson::value item(const HvMsg& msg, const QByteArray& name, HvParamKind arrayKind, int32_t index)
{
    int32_t err = 0;
    switch (arrayKind) {
    case HvParamKind::I32Array:
        return typed("I32", number(msg.getArrayItemI32(name, index, &err)));
    case HvParamKind::I64Array:
        return typed("I64", number(msg.getArrayItemI64(name, index, &err)));
    case HvParamKind::StrArray:
        return typed("STR", text(msg.getArrayItemStr(name, index, &err)));
    case HvParamKind::BinArray:
        return typed("BIN", text(msg.getArrayItemBin(name, index, &err).toHex()));
    default:
        return picojson::value();
    }
}

picojson::value param(const HvMsg& msg, const QByteArray& name)
{
    int32_t err = 0;
    // The kind is read first so that the getter called below matches it.
    const HvParamKind kind = msg.paramKind(name);
    switch (kind) {
    case HvParamKind::I32:
        return typed("I32", number(msg.getParamI32(name, &err)));
    case HvParamKind::I64:
        return typed("I64", number(msg.getParamI64(name, &err)));
    case HvParamKind::Str:
        return typed("STR", text(msg.getParamStr(name, &err)));
    case HvParamKind::Bin:
        return typed("BIN", text(msg.getParamBin(name, &err).toHex()));
    case HvParamKind::I32Array:
    case HvParamKind::I64Array:
    case HvParamKind::StrArray:
    case HvParamKind::BinArray:
    // The array kinds share this loop; item has no case for EmptyArray and would give null for an
    // element of it.
    case HvParamKind::EmptyArray: {
        picojson::array items;
        for (int32_t i = 0; i < msg.getArraySize(name, &err); ++i) {
            items.push_back(item(msg, name, kind, i));
        }
        return picojson::value(items);
    }
    case HvParamKind::None:
    case HvParamKind::Other:
        break;
    }
    // A bare string instead of a [KIND, value] pair marks a parameter that has no getter above.
    return picojson::value("OTHER");
}

picojson::value message(const HvMsg& msg)
{
    // picojson::object is a std::map, so the parameters are printed sorted by name, whatever order
    // paramNames returns.
    picojson::object params;
    for (const QByteArray& name : msg.paramNames()) {
        params[name.toStdString()] = param(msg, name);
    }
    return picojson::value(picojson::array { picojson::value(HvMsg::typeName(msg.type())), number(msg.id()),
        number(msg.reqId()), number(msg.version()), text(msg.name()), number(msg.errCode()), picojson::value(params) });
}

int report(picojson::object outcome)
{
    std::printf("%s\n", picojson::value(outcome).serialize().c_str());
    // A reported outcome counts as success of the driver, even "closed" or "timeout"; the printed
    // line alone tells them apart.
    return 0;
}

int fail(HvClient& client, const char* step)
{
    std::fprintf(stderr, "hv_reference_driver: %s: %s\n", step, client.errorText().constData());
    return kExitFailed;
}

// Splits a comma-separated list: "1,2,3" gives 1, 2 and 3. toInt returns 0 for text that is no
// number, so "1,x" gives 1 and 0, and the list keeps one version per item.
QVector<int32_t> versionList(const char* text)
{
    QVector<int32_t> versions;
    for (const QByteArray& item : QByteArray(text).split(',')) {
        versions.append(item.toInt());
    }
    return versions;
}

const char* outcomeName(HvClientStatus status)
{
    switch (status) {
    case HvClientStatus::Ok:
        return "ok";
    case HvClientStatus::Refused:
    case HvClientStatus::Closed:
        return "closed";
    case HvClientStatus::ProtocolError:
        return "unexpected";
    case HvClientStatus::Timeout:
        return "timeout";
    case HvClientStatus::IoError:
    case HvClientStatus::Stopped:
    case HvClientStatus::TlsError:
        break;
    }
    return "io_error";
}

int runHandshake(HvClient& client, uint16_t port, const QVector<int32_t>& versions)
{
    if (client.connectTo("127.0.0.1", port) != HvClientStatus::Ok) {
        return report({ { "outcome", picojson::value("cannot_connect") } });
    }
    // Both stay 0 in the report unless handshake sets them.
    int32_t agreed = 0;
    int exchange = 0;
    const HvClientStatus status = client.handshake(versions, &agreed, kHandshakeTimeoutMs, &exchange);
    return report({ { "outcome", picojson::value(outcomeName(status)) }, { "exchange", number(exchange) },
        { "version", number(agreed) } });
}

// Reads the next RES or SIG, acknowledging it as the protocol asks.
bool nextUserMessage(HvClient& client, HvMsg* msg)
{
    // Messages of other types are skipped without an acknowledgement. The time-out applies to each
    // wait, so skipped messages extend the total time.
    while (client.waitMsg(msg, kStepTimeoutMs) == HvClientStatus::Ok) {
        if (msg->type() == RES || msg->type() == SIG) {
            return client.sendAck(*msg) == HvClientStatus::Ok;
        }
    }
    return false;
}

// Common start of the pipeline and signal scenarios. The handshake is tried only on an open
// connection, and the agreed version is dropped here because the callers ask the client for it.
bool connected(HvClient& client, uint16_t port)
{
    int32_t agreed = 0;
    return client.connectTo("127.0.0.1", port) == HvClientStatus::Ok
        && client.handshake({ 1, 2, 3 }, &agreed, kStepTimeoutMs) == HvClientStatus::Ok;
}

// All three parameters derive from k, so a request can be recognised by its content. The byte in b
// repeats every 256 requests: for k = 300, 300 % 256 = 44, which makes b three bytes of 0x2c.
HvMsg pipelinedRequest(int32_t version, int32_t k)
{
    HvMsg req = HvClientMsg::makeRequest(version, "n");
    req.setParamI32("k", k);
    req.setParamStr("s", "item " + QByteArray::number(k));
    req.setParamBin("b", QByteArray(3, static_cast<char>(k % 256)));
    return req;
}

int runPipeline(HvClient& client, uint16_t port, int32_t count)
{
    if (!connected(client, port)) {
        return fail(client, "handshake");
    }
    for (int32_t k = 0; k < count; ++k) {
        if (client.sendRequest(pipelinedRequest(client.agreedVersion(), k)) != HvClientStatus::Ok) {
            return fail(client, "request");
        }
    }
    picojson::array answers;
    HvMsg msg;
    // Reads as many messages as requests were sent, in order of arrival and without matching them
    // to requests. A SIG arriving in between would take the place of an answer.
    for (int32_t k = 0; k < count; ++k) {
        if (!nextUserMessage(client, &msg)) {
            return fail(client, "answer");
        }
        answers.push_back(message(msg));
    }
    return report({ { "version", number(client.agreedVersion()) }, { "answers", picojson::value(answers) } });
}

int runSignal(HvClient& client, uint16_t port)
{
    HvMsg sig;
    if (!connected(client, port) || !nextUserMessage(client, &sig)) {
        return fail(client, "signal");
    }
    HvMsg answer;
    // The signal is already acknowledged at this point. If sending fails, the || skips the wait
    // for an answer that could not come.
    if (client.sendRequest(HvClientMsg::makeRequest(client.agreedVersion(), "done")) != HvClientStatus::Ok
        || !nextUserMessage(client, &answer)) {
        return fail(client, "done");
    }
    return report({ { "signal", message(sig) }, { "done", message(answer) } });
}

// Takes the leading TLS options into config; false on an unknown option or one without its file.
bool takeTlsOptions(int* argc, char*** argv, HvClientTlsConfig* config)
{
    const std::pair<const char*, QByteArray HvClientTlsConfig::*> options[] = {
        { "--tls-ca", &HvClientTlsConfig::caFile },
        { "--tls-cert", &HvClientTlsConfig::certificateFile },
        { "--tls-key", &HvClientTlsConfig::privateKeyFile },
    };
    while (*argc > 1 && std::strncmp((*argv)[1], "--", 2) == 0) {
        const auto* option = std::find_if(std::begin(options), std::end(options),
            [&](const auto& known) { return std::strcmp(known.first, (*argv)[1]) == 0; });
        if (option == std::end(options) || *argc < 3) {
            return false;
        }
        config->*(option->second) = (*argv)[2];
        *argc -= 2;
        *argv += 2;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    HvClientTlsConfig tls;
    if (!takeTlsOptions(&argc, &argv, &tls) || argc < 3) {
        std::fprintf(stderr,
            "usage: hv_reference_driver [--tls-ca FILE [--tls-cert FILE --tls-key FILE]] "
            "handshake|pipeline|signal PORT [ARGUMENT]\n");
        return kExitUsage;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const char* argument = argc > 3 ? argv[3] : "";
    HvClient client;
    if (tls.enabled() && client.setTls(tls) != HvClientStatus::Ok) {
        return fail(client, "TLS settings");
    }
    if (std::strcmp(argv[1], "handshake") == 0) {
        return runHandshake(client, port, versionList(argument));
    }
    if (std::strcmp(argv[1], "pipeline") == 0) {
        return runPipeline(client, port, std::atoi(argument));
    }
    if (std::strcmp(argv[1], "signal") == 0) {
        return runSignal(client, port);
    }
    std::fprintf(stderr, "hv_reference_driver: unknown scenario %s\n", argv[1]);
    return kExitUsage;
}
