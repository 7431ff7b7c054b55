// The shared tables of message lines (tests/vectors/), which the dissector's and the Python
// client's tests read too: the codec must give each line a client sends the server's verdict, and
// each line a server sends a client's.
#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hvmsg.h"
#include "hvwire.h"
#include "picojson.h"

namespace {

struct Vector
{
    std::string about;
    QByteArray line;
    bool taken;
};

// The version the requests of message_lines.json carry, agreed in the handshake that comes before
// them.
constexpr int32_t kAgreedVersion = 3;

// The table's cases; `takenVerdict` is the table's word for a line that is taken, "refused" its
// other one.
std::vector<Vector> readVectors(const char* table, const std::string& takenVerdict)
{
    const QString path = QStringLiteral(HALVO_WIRE_VECTORS_DIR "/") + QLatin1String(table);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    const QByteArray text = file.readAll();
    picojson::value root;
    std::string error;
    picojson::parse(root, text.constData(), text.constData() + text.size(), &error);
    if (!error.empty()) {
        ADD_FAILURE() << table << ": " << error;
        return {};
    }
    std::vector<Vector> vectors;
    for (const picojson::value& entry : root.get("cases").get<picojson::array>()) {
        const picojson::object& fields = entry.get<picojson::object>();
        const std::string verdict = fields.at("verdict").get<std::string>();
        // A misspelt verdict would otherwise pass as a refusal.
        EXPECT_TRUE(verdict == takenVerdict || verdict == "refused") << table << ": verdict " << verdict;
        Vector vector { fields.at("about").get<std::string>(), QByteArray(), verdict == takenVerdict };
        if (fields.count("line") != 0) {
            vector.line = QByteArray::fromStdString(fields.at("line").get<std::string>());
        } else {
            vector.line = HvWire::encodeMessageLine(QByteArray::fromStdString(fields.at("json").get<std::string>()));
        }
        vectors.push_back(vector);
    }
    return vectors;
}

// The line decoded as every reader of the codec decodes it; `*msg` (empty at the call) receives
// the message of a Tagged line, and stays empty when there is none.
HvWire::Payload decode(const QByteArray& line, HvMsg* msg)
{
    QByteArray payload;
    QByteArray json;
    const HvWire::Payload kind = HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json);
    if (kind == HvWire::Payload::Tagged) {
        msg->fromJson(json);
    }
    return kind;
}

// What the server does with a line after the handshake: an empty one is skipped, and a message
// is taken when the client may send it (a request only in the agreed version).
bool serverTakes(const QByteArray& line)
{
    HvMsg msg;
    switch (decode(line, &msg)) {
    case HvWire::Payload::Empty:
        return true;
    case HvWire::Payload::Untagged:
        return false;
    case HvWire::Payload::Tagged:
        break;
    }
    switch (msg.type()) {
    case REQ:
        return msg.version() == kAgreedVersion;
    case ACK:
    case ALI:
    case SRQ:
    case SRS:
    case SSI:
        return true;
    default:
        return false;
    }
}

// What a client takes from a server after the handshake: a message of a type the server sends
// there. A line without one, even an empty line, is no message.
bool clientTakes(const QByteArray& line)
{
    HvMsg msg;
    if (decode(line, &msg) != HvWire::Payload::Tagged) {
        return false;
    }
    switch (msg.type()) {
    case RES:
    case SIG:
    case ACK:
    case ALI:
        return true;
    default:
        return false;
    }
}

void expectVerdicts(const std::vector<Vector>& vectors, bool (*takes)(const QByteArray&))
{
    ASSERT_FALSE(vectors.empty());
    for (const Vector& vector : vectors) {
        EXPECT_EQ(vector.taken, takes(vector.line)) << vector.about << ": " << vector.line.left(200).toStdString();
    }
}

TEST(WireVectors, EveryLineGetsTheServersVerdict)
{
    expectVerdicts(readVectors("message_lines.json", "accepted"), serverTakes);
}

TEST(WireVectors, EveryServerLineGetsAClientsVerdict)
{
    expectVerdicts(readVectors("server_lines.json", "taken"), clientTakes);
}

} // namespace
