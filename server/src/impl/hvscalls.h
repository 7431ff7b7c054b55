#ifndef HVSCALLS_H
#define HVSCALLS_H

#include <cstdint>
#include <cstddef>

class HvMsg;

// Function indexes of the calls that the bridge carries to the worker thread.
enum HvCallIndex : int {
    HvCallCreateServer = 0,
    HvCallDeleteServer = 1,
    HvCallStart = 2,
    HvCallStop = 3,
    HvCallConnectionState = 4,
    HvCallInMsgCount = 5,
    HvCallInMsgGetNext = 6,
    HvCallOutMsgSend = 7,
    HvCallUndelivered = 8,
};

// Argument records: they live on the caller's stack for the duration of one call, the result
// first, then the inputs. The caller writes the default result; the worker overwrites it.
struct HvCallNoArgs
{
    uint8_t unused = 0;
};

struct HvCallCreateServerArgs
{
    int32_t result;
    const char* iniPath;
};

struct HvCallStartArgs
{
    int32_t result;
    int32_t versionCount;
    const int32_t* versionArray;
};

struct HvCallConnectionStateArgs
{
    int32_t result;
    int32_t* version;
};

struct HvCallResultArgs
{
    int32_t result;
};

struct HvCallInMsgGetNextArgs
{
    int32_t result;
    HvMsg* msg;
};

struct HvCallOutMsgSendArgs
{
    int32_t result;
    const HvMsg* msg;
    int32_t* msgoutId;
};

static_assert(offsetof(HvCallCreateServerArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallStartArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallConnectionStateArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallInMsgGetNextArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallOutMsgSendArgs, result) == 0, "result comes first");
static_assert(sizeof(HvCallNoArgs) == 1, "indexes without arguments pass a single byte");

#endif
