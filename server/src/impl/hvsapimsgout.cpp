// Outgoing-message functions of the C interface: building and sending the outgoing message.
#include <cstring>

#include "halvo_server.h"
#include "hvsapiguard.h"
#include "hvscalls.h"
#include "hvsglobal.h"

namespace {

// Text rule: up to the first NUL, at most `size` bytes; a negative size, taken as unsigned,
// sets no limit.
HvByteView textOf(const char* value, int32_t size)
{
    // A null value and a size of 0 both end as a null view, and the memory is not read in either
    // case.
    if ((value == nullptr) || size == 0) {
        return HvByteView(nullptr);
    }
    // The cast turns -1 into 4294967295, so strnlen stops at the NUL alone. With size 3, "abcdef"
    // gives "abc", while "ab" gives "ab" because its NUL comes first.
    const size_t limit = static_cast<uint32_t>(size);
    return HvByteView(std::string_view(value, strnlen(value, limit)));
}

// Byte rule: `size` bytes; a negative size takes the data as a NUL-terminated string.
HvByteView bytesOf(const char* data, int32_t size)
{
    if (data == nullptr) {
        return HvByteView(nullptr);
    }
    // Size 4 takes four bytes even if some are NUL. Size 0 gives an empty view on non-null data,
    // where textOf would give a null one.
    return size < 0 ? HvByteView(data) : HvByteView(std::string_view(data, static_cast<size_t>(size)));
}

// Changes the outgoing message on the calling thread, without doExtCall. A result of 0 says only
// that there was a context and nothing was thrown; it does not report whether the message took the
// change.
template <typename F> int32_t build(F&& change)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        if (!external) {
            return -1;
        }
        change(external->outgoingMsg());
        return 0;
    });
}

} // namespace

// makeResponse reports nothing here, so success is judged by the outgoing message being non-empty
// afterwards. The response is made from the current incoming message, which must therefore not be
// cleared or replaced before this call.
int32_t hvs_msgout_create_new_response(int32_t err_code, const char* err_text)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        HvMsg& out = external->outgoingMsg();
        const HvMsg& request = external->incomingMsg();
        out.makeResponse(request, err_code, err_text != nullptr ? QByteArray(err_text) : QByteArray());
        if (!out.isEmpty()) {
            return 0;
        }
        // An empty request means there was nothing to answer; a request that is there but gave no
        // response is reported as the wrong kind.
        hvsSetError(request.isEmpty() ? HVS_ERR_NO_MESSAGE : HVS_ERR_WRONG_KIND);
        return -1;
    });
}

int32_t hvs_msgout_create_new_signal(int32_t version, const char* name)
{
    return build([&](HvMsg& out) { out.makeSignal(version, hvsParamName(name)); });
}

int32_t hvs_msgout_set_param_i32(const char* name, int32_t value)
{
    return build([&](HvMsg& out) { out.setParamI32(name, value); });
}

int32_t hvs_msgout_set_param_i64(const char* name, int64_t value)
{
    return build([&](HvMsg& out) { out.setParamI64(name, value); });
}

// The value ends at its first NUL even when `size` is larger, so data with embedded NULs has to go
// through hvs_msgout_set_param_binary.
int32_t hvs_msgout_set_param_utf8_string(const char* name, const char* value, int32_t size)
{
    return build([&](HvMsg& out) { out.setParamStr(name, textOf(value, size)); });
}

int32_t hvs_msgout_set_param_binary(const char* name, const char* data, int32_t size)
{
    return build([&](HvMsg& out) { out.setParamBin(name, bytesOf(data, size)); });
}

int32_t hvs_msgout_set_empty_array(const char* name)
{
    return build([&](HvMsg& out) { out.setEmptyArray(name); });
}

int32_t hvs_msgout_add_array_item_i32(const char* name, int32_t value)
{
    return build([&](HvMsg& out) { out.addArrayItemI32(name, value); });
}

int32_t hvs_msgout_add_array_item_i64(const char* name, int64_t value)
{
    return build([&](HvMsg& out) { out.addArrayItemI64(name, value); });
}

int32_t hvs_msgout_add_array_item_utf8_string(const char* name, const char* value, int32_t size)
{
    return build([&](HvMsg& out) { out.addArrayItemStr(name, textOf(value, size)); });
}

int32_t hvs_msgout_add_array_item_binary(const char* name, const char* data, int32_t size)
{
    return build([&](HvMsg& out) { out.addArrayItemBin(name, bytesOf(data, size)); });
}

int32_t hvs_msgout_send(int32_t* msgout_id)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        HvCallOutMsgSendArgs args { -1, HVS_ERR_NO_CONTEXT, &external->outgoingMsg(), msgout_id };
        external->doExtCall(HvCallOutMsgSend, &args);
        // Must follow doExtCall, which works on this message through the pointer in `args`. It is
        // cleared after a failed send too, so a retry has to build the message again.
        external->outgoingMsg().clear();
        hvsSetError(args.error);
        return args.result;
    });
}

// Sends and fetches the next incoming message in a single request. The return value speaks for the
// send alone; the outcome of the fetch goes to *next_result.
int32_t hvs_msgout_send_get_next(int32_t* msgout_id, int32_t* next_result)
{
    return hvsGuarded<int32_t>(-1, [&](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        // Holds two outcomes, each preset to -1 and HVS_ERR_NO_CONTEXT: the first pair is for the
        // send, the last for the fetch.
        HvCallOutMsgSendGetNextArgs args { -1, HVS_ERR_NO_CONTEXT, &external->outgoingMsg(), msgout_id,
            &external->incomingMsg(), -1, HVS_ERR_NO_CONTEXT };
        external->doExtCall(HvCallOutMsgSendGetNext, &args);
        external->outgoingMsg().clear();
        // One last error has to serve both outcomes, and a failed send wins. With result -1 and
        // HVS_ERR_NOT_CONNECTED the host sees that reason; with result 0 it sees the reason of the
        // fetch.
        hvsSetError(args.result != 0 ? args.error : args.nextError);
        // The worker writes a reason of its own: one still at the default means that clean-up
        // refused the call, which then leaves the out-parameter as it was.
        if ((next_result != nullptr) && args.nextError != HVS_ERR_NO_CONTEXT) {
            *next_result = args.nextResult;
        }
        return args.result;
    });
}

// Failure is -1 and not 0, so a missing context cannot be taken for a plain "no".
int32_t hvs_msgout_has_undelivered(void)
{
    return hvsGuarded<int32_t>(-1, [](HvServerGlobalExternal* external) {
        if (external == nullptr) {
            return -1;
        }
        HvCallResultArgs args { -1, HVS_ERR_NO_CONTEXT };
        external->doExtCall(HvCallUndelivered, &args);
        hvsSetError(args.error);
        return args.result;
    });
}
