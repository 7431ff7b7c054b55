#ifndef HVMSG_H
#define HVMSG_H

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <picojson.h>

#include "hvbyteview.h"
#include "hvdecodefault.h"
#include "hvparamindex.h"

// Type codes of a message; the value is also the wire name's index (see HvMsg::typeName).
enum HvMsgType : int32_t {
    None = 0,
    REQ = 1,
    RES = 2,
    SIG = 3,
    INF = 4,
    LNK = 5,
    BRK = 6,
    ALI = 128,
    ACK = 129,
    SRQ = 130,
    SRS = 131,
    SSI = 132,
};

// What a parameter holds, as far as the typed getters can read it. The values are those of the
// HVS_KIND_* codes of the C interface.
enum class HvParamKind : int32_t {
    None = 0, // no such parameter
    I32 = 1,
    I64 = 2,
    Str = 3,
    Bin = 4,
    I32Array = 5, // an array whose items are all of that kind
    I64Array = 6,
    StrArray = 7,
    BinArray = 8,
    EmptyArray = 9,
    // A value that no getter reads whole: an untagged or unknown-tagged string, a JSON number,
    // boolean, null or object, an array that mixes kinds or holds such values.
    Other = 10,
};

// Why a typed getter refused, in the order in which the reasons are checked.
enum class HvReadFault : int32_t {
    NoMessage, // the record is empty
    Missing, // no parameter of that name
    IndexOutOfRange, // an array without an item at that index
    WrongKind,
};

// One protocol message: a type code, header fields and named typed parameters.
// The empty record (type None) stands for the absence of a message.
class HvMsg
{
public:
    HvMsg() = default;
    HvMsg(const HvMsg&) = default;
    HvMsg& operator=(const HvMsg&) = default;
    HvMsg(HvMsg&&) noexcept = default;
    HvMsg& operator=(HvMsg&&) noexcept = default;

    void clear();
    bool isEmpty() const { return typeField == None; }
    bool isUserMsg() const { return typeField == REQ || typeField == RES || typeField == SIG; }

    int32_t type() const { return typeField; }
    int32_t id() const { return idField; }
    int32_t version() const { return versionField; }
    int32_t reqId() const { return reqIdField; }
    // The connection that a received message came in on (0 for one built here); not part of its
    // wire form. A reply takes it from the message it answers.
    uint32_t connection() const { return connectionField; }
    void setConnection(uint32_t connection) { connectionField = connection; }
    int32_t errCode() const { return errCodeField; }
    QByteArray name() const { return nameField; }
    QByteArray errText() const { return errTextField; }
    const picojson::object& params() const { return paramsField; }

    void setId(int32_t id) { idField = id; }

    // Builders: each replaces the whole record; a failed precondition leaves the empty record.
    void makeResponse(const HvMsg& req, int32_t errCode, const QByteArray& errText);
    void makeAck(const HvMsg& msg, int32_t errCode, const QByteArray& errText);
    void makeServiceResponse(const HvMsg& srq, int32_t errCode, const QByteArray& errText);
    void makeAlive();
    void makeSignal(int32_t version, const QByteArray& name);
    void makeLink(int32_t version);
    void makeBreak(int32_t errCode, const QByteArray& errText);

    void setParamI32(HvByteView name, int32_t value);
    void setParamI64(HvByteView name, int64_t value);
    void setParamStr(HvByteView name, HvByteView text);
    void setParamBin(HvByteView name, HvByteView data);
    void setEmptyArray(HvByteView name);
    void addArrayItemI32(HvByteView name, int32_t value);
    void addArrayItemI64(HvByteView name, int64_t value);
    void addArrayItemStr(HvByteView name, HvByteView text);
    void addArrayItemBin(HvByteView name, HvByteView data);

    bool isParamI32(HvByteView name) const;
    bool isParamI64(HvByteView name) const;
    bool isParamStr(HvByteView name) const;
    bool isParamBin(HvByteView name) const;
    bool isArray(HvByteView name) const;

    // The parameters' names in the map's order (by their bytes), each once.
    QList<QByteArray> paramNames() const;
    int32_t paramCount() const;
    // The name at `index` of that order; empty when the index is out of range. The first call
    // steps through the map once to index it, so one thread at a time reads a record.
    QByteArray paramName(int32_t index) const;
    HvParamKind paramKind(HvByteView name) const;

    // Getters report a failure only through *err (-1), with 0 or an empty result.
    int32_t getParamI32(HvByteView name, int32_t* err) const;
    int64_t getParamI64(HvByteView name, int32_t* err) const;
    QByteArray getParamStr(HvByteView name, int32_t* err) const;
    QByteArray getParamBin(HvByteView name, int32_t* err) const;
    int32_t getArraySize(HvByteView name, int32_t* err) const;
    int32_t getArrayItemI32(HvByteView name, int32_t index, int32_t* err) const;
    int64_t getArrayItemI64(HvByteView name, int32_t index, int32_t* err) const;
    QByteArray getArrayItemStr(HvByteView name, int32_t index, int32_t* err) const;
    QByteArray getArrayItemBin(HvByteView name, int32_t index, int32_t* err) const;
    // Why a getter refused `name` (and the item at `*index`; null for a named parameter).
    HvReadFault readFault(HvByteView name, const int32_t* index) const;

    // Compact JSON text; empty for a type code without wire form. A SIG carries "id" only when
    // its id is not 0, so a signal that was never stamped keeps its id-less form.
    QByteArray toJson() const;
    // The text that a copy of this record with `id` as its id would give.
    QByteArray toJsonWithId(int32_t id) const;
    // Replaces the record with the decoded message; the empty record on any failure.
    void fromJson(const QByteArray& text);
    // The same, and why the text is no message (Kind::None when it is one).
    void fromJson(const QByteArray& text, HvDecodeFault* fault);
    // The two readers behind fromJson, apart so that each can be held against the other. The fast
    // one takes only the exact texts that clients write for an ACK or an ALI (no white space,
    // keys in one of their orders, plain int32 numbers, strings without escapes) and answers
    // false on any other, leaving the record as it was; the full one reads every text.
    bool fromCanonicalJson(const QByteArray& text);
    void fromAnyJson(const QByteArray& text, HvDecodeFault* fault);

    // Wire name of a type code ("REQ", ...), or nullptr when the code has no wire form.
    static const char* typeName(int32_t type);

private:
    // Shared by the three reply builders; safe when src is this record.
    void assignReply(int32_t type, const HvMsg& src, int32_t errCode, const QByteArray& errText);
    // The value under `name`, a new null one when there is none; every setter goes through here.
    picojson::value& paramSlot(HvByteView name);

    int32_t typeField = None;
    int32_t idField = 0;
    int32_t versionField = 0;
    QByteArray nameField;
    int32_t reqIdField = 0;
    uint32_t connectionField = 0;
    int32_t errCodeField = 0;
    QByteArray errTextField;
    picojson::object paramsField;
    HvParamIndex nameIndex;
};

#endif
