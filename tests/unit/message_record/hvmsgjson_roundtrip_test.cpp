/*
 * Builds random records, encodes and decodes them, and compares the result with what was put in.
 * For each iteration a row of kCarried fixes the message type and the header fields it has;
 * randomHeader fills those in and addRandomParam adds parameters, each noting the expected values
 * as it goes. The decoded copy is then checked twice: as a whole through MsgFields, and value by
 * value through the typed getters. All random choices come from one Generator, so adding or moving
 * a draw changes every record after it.
 */
#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <variant>

#include "hvmsgtestutil.h"

namespace {

// Which fields survive encoding for one message type; `error` stands for both the error code and
// the error text.
struct Carried
{
    int32_t type;
    bool id, version, name, reqId, error, params;
};

// ALI carries nothing but its type, so parameters set on such a record must be gone after a round
// trip.
const Carried kCarried[] = {
    { REQ, true, true, true, false, false, true },
    { SRQ, true, true, true, false, false, true },
    { RES, true, true, true, true, true, true },
    { ACK, true, true, true, true, true, true },
    { SRS, true, true, true, true, true, true },
    { SIG, true, true, true, false, false, true },
    { INF, false, true, true, false, false, true },
    { SSI, false, true, true, false, false, true },
    { LNK, false, true, false, false, false, true },
    { BRK, false, true, false, false, true, true },
    { ALI, false, false, false, false, false, false },
};

// What a typed getter must read back.
using TypedValue = std::variant<int32_t, int64_t, QByteArray /* STR */, std::vector<char> /* BIN */>;
using ParamModel = std::map<QByteArray, std::vector<TypedValue>>;

class Generator
{
public:
    explicit Generator(uint32_t seed)
        : rng(seed)
    {
    }

    // Uniform from 0 to below - 1; `below` must be at least 1.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); }

    int32_t int32()
    {
        static const int32_t kEdges[] = { 0, -1, 1, INT32_MIN, INT32_MAX };
        if (pick(4) == 0) {
            return kEdges[pick(5)];
        }
        return std::uniform_int_distribution<int32_t>(INT32_MIN, INT32_MAX)(rng);
    }

    int64_t int64()
    {
        // The two extremes need more digits than a double holds exactly, and the last value does
        // not fit 32 bits, so a detour through either type would show.
        static const int64_t kEdges[] = { 0, INT64_MIN, INT64_MAX, -9000000000LL };
        if (pick(4) == 0) {
            return kEdges[pick(4)];
        }
        return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng);
    }

    // Bytes from firstByte to 0xFF, rich in the ones that JSON escapes.
    QByteArray text(int firstByte, int maxSize)
    {
        // None of these bytes is NUL, so a caller that passes firstByte 1 gets text without NUL
        // from both branches below. The literal's own terminator is excluded by the sizeof - 1.
        static const char kTricky[] = "\"\\/\b\f\n\r\t\x01\x1f\x7f\x80\xff";
        QByteArray out;
        const int size = pick(maxSize + 1);
        for (int i = 0; i < size; ++i) {
            if (pick(3) == 0) {
                out.append(kTricky[pick(sizeof(kTricky) - 1)]);
            } else {
                // With firstByte 1 the draw is 0 to 254, which gives bytes 1 to 255.
                out.append(static_cast<char>(firstByte + pick(256 - firstByte)));
            }
        }
        return out;
    }

    // Any bytes; now and then every byte value once, in random order.
    QByteArray binary()
    {
        if (pick(4) != 0) {
            return text(0, 40);
        }
        QByteArray all;
        for (int b = 0; b < 256; ++b) {
            all.append(static_cast<char>(b));
        }
        std::shuffle(all.begin(), all.end(), rng);
        return all;
    }

private:
    std::mt19937 rng;
};

// Binary values need a type of their own in TypedValue: std::get_if picks by type, so a second
// QByteArray alternative would not compile.
std::vector<char> toVector(const QByteArray& b)
{
    return std::vector<char>(b.begin(), b.end());
}

// Reads the bytes as a C string, so "ab\0c" becomes "ab", which is what a string getter is
// expected to return.
QByteArray upToNul(const QByteArray& b)
{
    return QByteArray(b.constData());
}

// Sets a random scalar or array under a random name and records what the getters must read.
void addRandomParam(Generator& gen, HvMsg* msg, ParamModel* model)
{
    const QByteArray name = gen.text(0, 6);
    const bool asArray = gen.pick(3) == 0;
    std::vector<TypedValue>& values = (*model)[name];
    // A name can be drawn twice for one record; the later parameter replaces the earlier one, so
    // its old values must go.
    values.clear();
    if (asArray) {
        // Set before the items are added, so that a count of 0 still leaves an empty array in the
        // record.
        msg->setEmptyArray(name);
    }
    const int count = asArray ? gen.pick(5) : 1;
    for (int i = 0; i < count; ++i) {
        // The type is drawn anew for each item, so one array can mix numbers, strings and binary
        // values.
        switch (gen.pick(4)) {
        case 0: {
            const int32_t v = gen.int32();
            asArray ? msg->addArrayItemI32(name, v) : msg->setParamI32(name, v);
            values.emplace_back(v);
            break;
        }
        case 1: {
            const int64_t v = gen.int64();
            asArray ? msg->addArrayItemI64(name, v) : msg->setParamI64(name, v);
            values.emplace_back(v);
            break;
        }
        case 2: {
            const QByteArray v = gen.text(0, 30);
            asArray ? msg->addArrayItemStr(name, v) : msg->setParamStr(name, v);
            values.emplace_back(upToNul(v));
            break;
        }
        default: {
            const QByteArray v = gen.binary();
            asArray ? msg->addArrayItemBin(name, v) : msg->setParamBin(name, v);
            values.emplace_back(toVector(v));
            break;
        }
        }
    }
}

// A record with random header fields of the type, built through the decoder, which is checked too.
HvMsg randomHeader(Generator& gen, const Carried& carried, MsgFields* expected)
{
    picojson::object json;
    json["qiv"] = picojson::value("2.0");
    json["type"] = picojson::value(HvMsg::typeName(carried.type));
    *expected = MsgFields();
    expected->type = carried.type;
    // Writes one drawn value to both the JSON and the expected record, so the two cannot drift
    // apart. A double holds every int32_t exactly.
    auto number = [&](const char* key, int32_t* field) {
        *field = gen.int32();
        json[key] = picojson::value(static_cast<double>(*field));
    };
    // Header texts have 0 to 12 bytes and no NUL.
    auto text = [&](const char* key, QByteArray* field) {
        *field = gen.text(1, 12);
        json[key] = picojson::value(field->toStdString());
    };
    // A field the type does not carry is left out of the JSON, and its expected value stays the
    // MsgFields default.
    if (carried.id) {
        number("id", &expected->id);
    }
    if (carried.version) {
        number("ver", &expected->version);
    }
    if (carried.name) {
        text("name", &expected->name);
    }
    if (carried.reqId) {
        number("req_id", &expected->reqId);
    }
    if (carried.error) {
        number("err_code", &expected->errCode);
        text("err_text", &expected->errText);
    }
    HvMsg msg;
    msg.fromJson(QByteArray::fromStdString(picojson::value(json).serialize()));
    return msg;
}

void expectTypedReads(const HvMsg& msg, const ParamModel& model)
{
    for (const auto& [name, values] : model) {
        // Taken from the decoded record, not the model: an array that came back as a scalar is
        // read with the scalar getters and fails there. An empty array has nothing to read here;
        // the comparison of whole records covers it.
        const bool asArray = msg.isArray(name);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto index = static_cast<int32_t>(i);
            int32_t err = 0;
            const TypedValue& v = values[i];
            if (const auto* i32 = std::get_if<int32_t>(&v)) {
                EXPECT_EQ(asArray ? msg.getArrayItemI32(name, index, &err) : msg.getParamI32(name, &err), *i32);
            } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
                EXPECT_EQ(asArray ? msg.getArrayItemI64(name, index, &err) : msg.getParamI64(name, &err), *i64);
            } else if (const auto* str = std::get_if<QByteArray>(&v)) {
                EXPECT_EQ(asArray ? msg.getArrayItemStr(name, index, &err) : msg.getParamStr(name, &err), *str);
            } else {
                const QByteArray bin = asArray ? msg.getArrayItemBin(name, index, &err) : msg.getParamBin(name, &err);
                EXPECT_EQ(toVector(bin), std::get<std::vector<char>>(v));
            }
            EXPECT_EQ(err, 0);
        }
    }
}

TEST(RoundTrip, DecodingTheEncodingGivesBackEveryCarriedField)
{
    Generator gen(20240611u);
    for (int iteration = 0; iteration < 2000; ++iteration) {
        SCOPED_TRACE(iteration);
        const Carried& carried = kCarried[gen.pick(static_cast<int>(std::size(kCarried)))];
        MsgFields expected;
        HvMsg msg = randomHeader(gen, carried, &expected);
        // Checks the header while there are still no parameters, so a decoding fault is not
        // mistaken for an encoding one.
        ASSERT_EQ(fieldsOf(msg), expected);

        ParamModel model;
        const int paramCount = gen.pick(6);
        for (int i = 0; i < paramCount; ++i) {
            addRandomParam(gen, &msg, &model);
        }
        if (carried.params) {
            // The parameters of the source record serve as the expectation here; the model checks
            // independently that they hold the values that were set.
            expected.params = msg.params();
        } else {
            // The type drops its parameters, so expected.params stays empty and there is nothing
            // for the getters to read.
            model.clear();
        }

        HvMsg back;
        back.fromJson(msg.toJson());
        ASSERT_EQ(fieldsOf(back), expected);
        expectTypedReads(back, model);
    }
}

} // namespace
