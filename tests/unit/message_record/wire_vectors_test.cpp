// The shared table of message lines (tests/vectors/message_lines.json), which the dissector's and
// the Python client's tests read too: the codec must give each line the server's verdict.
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
    bool accepted;
};

// The version the table's requests carry, agreed in the handshake that comes before them.
constexpr int32_t kAgreedVersion = 3;

std::vector<Vector> readVectors()
{
    QFile file(QStringLiteral(HALVO_WIRE_VECTORS));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << HALVO_WIRE_VECTORS;
        return {};
    }
    const QByteArray text = file.readAll();
    picojson::value root;
    std::string error;
    picojson::parse(root, text.constData(), text.constData() + text.size(), &error);
    if (!error.empty()) {
        ADD_FAILURE() << HALVO_WIRE_VECTORS << ": " << error;
        return {};
    }
    std::vector<Vector> vectors;
    for (const picojson::value& entry : root.get("cases").get<picojson::array>()) {
        const picojson::object& fields = entry.get<picojson::object>();
        Vector vector { fields.at("about").get<std::string>(), QByteArray(),
            fields.at("verdict").get<std::string>() == "accepted" };
        if (fields.count("line") != 0) {
            vector.line = QByteArray::fromStdString(fields.at("line").get<std::string>());
        } else {
            vector.line = HvWire::encodeMessageLine(QByteArray::fromStdString(fields.at("json").get<std::string>()));
        }
        vectors.push_back(vector);
    }
    return vectors;
}

// What the server does with a line after the handshake: an empty one is skipped, and a message
// is taken when the client may send it (a request only in the agreed version).
bool serverTakes(const QByteArray& line)
{
    QByteArray payload;
    QByteArray json;
    switch (HvWire::decodeMessageLine(HvWire::trimmed(line), &payload, &json)) {
    case HvWire::Payload::Empty:
        return true;
    case HvWire::Payload::Untagged:
        return false;
    case HvWire::Payload::Tagged:
        break;
    }
    HvMsg msg;
    msg.fromJson(json);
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

TEST(WireVectors, EveryLineGetsTheServersVerdict)
{
    const std::vector<Vector> vectors = readVectors();
    ASSERT_FALSE(vectors.empty());
    for (const Vector& vector : vectors) {
        EXPECT_EQ(vector.accepted, serverTakes(vector.line)) << vector.about << ": " << vector.line.toStdString();
    }
}

} // namespace
