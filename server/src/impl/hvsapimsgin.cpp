// Incoming-message functions of the C interface: the current incoming message and the queue.
#include "halvo_server.h"
#include "hvsapiguard.h"
#include "hvscalls.h"
#include "hvsglobal.h"

namespace {

// Header readers: the field of the current incoming message, or `failure` without a context.
template <typename F> int32_t readHeader(int32_t failure, F&& field)
{
    // `failure` serves twice: as the answer without a context and as the value returned when the
    // body throws. The last error tells the two apart.
    return hvsGuarded<int32_t>(
        failure, [&](HvServerGlobalExternal* external) { return external ? field(external->incomingMsg()) : failure; });
}

// Text and byte readers keep their result in a buffer of their own, so the pointer they return
// outlives every other call, including the one that replaces the current message.
template <typename F> const char* readIntoBuffer(QByteArray& buffer, int32_t* size, int32_t* err, F&& getter)
{
    return hvsGuarded<const char*>(nullptr, [&](HvServerGlobalExternal* external) -> const char* {
        if (!external) {
            // The getter does not run on this path, so `err` and `size` have to be filled here.
            hvsSetFailure(err, size);
            return nullptr;
        }
        // This assignment ends the life of the pointer that the previous call of the same exported
        // function returned. A host that needs the old text must have copied it by now.
        buffer = getter(external->incomingMsg());
        if (size) {
            *size = buffer.size();
        }
        // An empty QByteArray still yields a pointer to a NUL byte, so a null return means that
        // there was no context or that something was thrown, not that the value was empty.
        return buffer.constData();
    });
}

// The numeric counterpart of readIntoBuffer. Its 0 for a missing context looks like a parameter
// whose value is 0, so the host has to check `err` or the last error.
template <typename R, typename F> R readParam(int32_t* err, F&& getter)
{
    return hvsGuarded<R>(0, [&](HvServerGlobalExternal* external) -> R {
        if (!external) {
            hvsSetFailure(err);
            return 0;
        }
        return getter(external->incomingMsg());
    });
}

// The header's code for why a parameter getter refused.
int32_t readFailure(const HvMsg& msg, HvByteView name, const int32_t* index)
{
    // The message is examined a second time, after the getter has refused, to find out which
    // reason applies. `index` is null when a whole parameter was asked for and points to the
    // item's index otherwise.
    switch (msg.readFault(name, index)) {
    case HvReadFault::NoMessage:
        return HVS_ERR_NO_MESSAGE;
    case HvReadFault::Missing:
        return HVS_ERR_PARAM_MISSING;
    case HvReadFault::IndexOutOfRange:
        return HVS_ERR_INDEX_OUT_OF_RANGE;
    // Shares the return below the switch, which also gives the function a value on each path. With
    // no default label, a compiler can warn about an enumerator that is added later and not
    // handled.
    case HvReadFault::WrongKind:
        break;
    }
    return HVS_ERR_WRONG_KIND;
}

// Runs a getter with a flag of its own, so that a failure is seen even when the host passes no
// `err`: then -1 goes to `err` and the reason is left for hvs_get_last_error().
template <typename F>
auto readChecked(const HvMsg& msg, HvByteView name, const int32_t* index, int32_t* err, F&& getter)
{
    // On success `err` is not written at all, so a host that tests it must set it to 0 before the
    // call.
    int32_t failed = 0;
    auto value = getter(&failed);
    if (failed != 0) {
        hvsSetFailure(err);
        hvsSetError(readFailure(msg, name, index));
    }
    // Returned after a refusal as well, so the value alone does not prove that the read succeeded.
    return value;
}

} // namespace

// Works on the bridge's current message directly, without a request through doExtCall, so the
// queue is not touched.
void hvs_msgin_clear(void)
{
    hvsGuarded([](HvServerGlobalExternal* external) {
        if (external != nullptr) {
            external->incomingMsg().clear();
        }
    });
}

// A 0 can mean an empty queue or a call that failed; the last error tells which.
int32_t hvs_msgin_count(void)
{
    return hvsGuarded<int32_t>(0, [](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return 0;
        }
        HvCallResultArgs args { 0, HVS_ERR_NO_CONTEXT };
        external->doExtCall(HvCallInMsgCount, &args);
        hvsSetError(args.error);
        return args.result;
    });
}

// The request receives the address of the current incoming message and fills it in place, so
// header and parameter readers see the new message afterwards. Pointers that the text readers
// returned earlier stay valid, as they point into separate buffers.
int32_t hvs_msgin_get_next(void)
{
    return hvsGuarded<int32_t>(-1, [](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        HvCallInMsgGetNextArgs args { -1, HVS_ERR_NO_CONTEXT, &external->incomingMsg() };
        external->doExtCall(HvCallInMsgGetNext, &args);
        hvsSetError(args.error);
        return args.result;
    });
}

// Blocks in the queue monitor on the host's own thread and takes no message; hvs_msgin_get_next
// has to follow for that. The call stays counted at the gate throughout the wait, so clean-up must
// end the wait before it can go on.
int32_t hvs_msgin_wait(int32_t timeout_ms)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        const int32_t queued = external != nullptr ? external->queueMonitor().wait(timeout_ms) : -1;
        // -1 from the wait: no server, or clean-up ended it.
        if (queued < 0) {
            // For a live bridge external() has set the error to 0, so without this line a failed
            // wait would read as a success.
            hvsSetError((external == nullptr) || HvCallGate::isClosed() ? HVS_ERR_NO_CONTEXT : HVS_ERR_NO_SERVER);
        }
        return queued;
    });
}

int32_t hvs_msgin_type(void)
{
    return readHeader(0, [](const HvMsg& msg) { return msg.type(); });
}

int32_t hvs_msgin_id(void)
{
    return readHeader(0, [](const HvMsg& msg) { return msg.id(); });
}

int32_t hvs_msgin_version(void)
{
    return readHeader(0, [](const HvMsg& msg) { return msg.version(); });
}

// The fallback is -1, unlike the 0 of the neighbouring header readers. Only the last error tells
// it from a code of -1 in the message itself.
int32_t hvs_msgin_error_code(void)
{
    return readHeader(-1, [](const HvMsg& msg) { return msg.errCode(); });
}

const char* hvs_msgin_command(void)
{
    // Static rather than thread_local: the text lasts until the next call of this function, on
    // whichever thread that is made.
    static QByteArray buffer;
    return readIntoBuffer(buffer, nullptr, nullptr, [](const HvMsg& msg) { return msg.name(); });
}

const char* hvs_msgin_error_text(void)
{
    // Separate from the buffer of hvs_msgin_command, so a host can hold the command and the error
    // text together.
    static QByteArray buffer;
    return readIntoBuffer(buffer, nullptr, nullptr, [](const HvMsg& msg) { return msg.errText(); });
}

// The key is made once and serves both the read and the search for a reason. If the name is
// missing and the host passed a null `err`, the getter sets `failed`, nothing is written through
// `err`, and hvs_get_last_error gives HVS_ERR_PARAM_MISSING.
int32_t hvs_msgin_get_param_i32(const char* name, int32_t* err)
{
    return readParam<int32_t>(err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(msg, key, nullptr, err, [&](int32_t* failed) { return msg.getParamI32(key, failed); });
    });
}

int64_t hvs_msgin_get_param_i64(const char* name, int32_t* err)
{
    return readParam<int64_t>(err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(msg, key, nullptr, err, [&](int32_t* failed) { return msg.getParamI64(key, failed); });
    });
}

// readChecked runs inside readIntoBuffer, so `err` and the reason are settled before the buffer is
// filled. After a refusal *size is still written, from whatever the getter returned.
const char* hvs_msgin_get_param_utf8_string(const char* name, int32_t* size, int32_t* err)
{
    static QByteArray buffer;
    return readIntoBuffer(buffer, size, err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(msg, key, nullptr, err, [&](int32_t* failed) { return msg.getParamStr(key, failed); });
    });
}

// The bytes may include NULs, so the host must go by `size` and not measure the result as a
// string.
const char* hvs_msgin_get_param_binary(const char* name, int32_t* size, int32_t* err)
{
    static QByteArray buffer;
    return readIntoBuffer(buffer, size, err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(msg, key, nullptr, err, [&](int32_t* failed) { return msg.getParamBin(key, failed); });
    });
}

int32_t hvs_msgin_get_array_size(const char* name, int32_t* err)
{
    return readParam<int32_t>(err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(msg, key, nullptr, err, [&](int32_t* failed) { return msg.getArraySize(key, failed); });
    });
}

// The index goes to the getter by value and to readChecked by address; the address is what lets a
// refusal be reported as HVS_ERR_INDEX_OUT_OF_RANGE.
int32_t hvs_msgin_get_array_item_i32(const char* name, int32_t index, int32_t* err)
{
    return readParam<int32_t>(err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(
            msg, key, &index, err, [&](int32_t* failed) { return msg.getArrayItemI32(key, index, failed); });
    });
}

int64_t hvs_msgin_get_array_item_i64(const char* name, int32_t index, int32_t* err)
{
    return readParam<int64_t>(err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(
            msg, key, &index, err, [&](int32_t* failed) { return msg.getArrayItemI64(key, index, failed); });
    });
}

const char* hvs_msgin_get_array_item_utf8_string(const char* name, int32_t index, int32_t* size, int32_t* err)
{
    // One buffer serves all names and indexes: fetching item 1 invalidates the pointer to item 0,
    // so a host that walks an array copies each item first.
    static QByteArray buffer;
    return readIntoBuffer(buffer, size, err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(
            msg, key, &index, err, [&](int32_t* failed) { return msg.getArrayItemStr(key, index, failed); });
    });
}

const char* hvs_msgin_get_array_item_binary(const char* name, int32_t index, int32_t* size, int32_t* err)
{
    static QByteArray buffer;
    return readIntoBuffer(buffer, size, err, [&](const HvMsg& msg) {
        const HvByteView key(name);
        return readChecked(
            msg, key, &index, err, [&](int32_t* failed) { return msg.getArrayItemBin(key, index, failed); });
    });
}

// The record's kinds carry the header's codes, so the C interface passes them on unchanged.
static_assert(static_cast<int32_t>(HvParamKind::None) == HVS_KIND_NONE, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::I32) == HVS_KIND_I32, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::I64) == HVS_KIND_I64, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::Str) == HVS_KIND_STR, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::Bin) == HVS_KIND_BIN, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::I32Array) == HVS_KIND_I32_ARRAY, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::I64Array) == HVS_KIND_I64_ARRAY, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::StrArray) == HVS_KIND_STR_ARRAY, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::BinArray) == HVS_KIND_BIN_ARRAY, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::EmptyArray) == HVS_KIND_EMPTY_ARRAY, "kind code");
static_assert(static_cast<int32_t>(HvParamKind::Other) == HVS_KIND_OTHER, "kind code");

int32_t hvs_msgin_get_param_count(void)
{
    return readHeader(0, [](const HvMsg& msg) { return msg.paramCount(); });
}

// There is no `err` to fill and readChecked is not used, so an index without a name leaves the
// last error at 0; the host has only the returned text and size to go by.
const char* hvs_msgin_get_param_name(int32_t index, int32_t* size)
{
    static QByteArray buffer;
    return readIntoBuffer(buffer, size, nullptr, [&](const HvMsg& msg) { return msg.paramName(index); });
}

// An absent parameter is an answer here and not a failure, so readChecked is bypassed and the last
// error stays 0. The cast relies on the assertions above.
int32_t hvs_msgin_get_param_kind(const char* name)
{
    return readHeader(HVS_KIND_NONE, [&](const HvMsg& msg) { return static_cast<int32_t>(msg.paramKind(name)); });
}
