#ifndef HVSCALLS_H
#define HVSCALLS_H

#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "halvo_server.h"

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
    HvCallListenPort = 9,
    HvCallOutMsgSendGetNext = 10,
};

// Argument records: they live on the caller's stack for the duration of one call, the result
// first, then the failure reason (an HVS_ERR_* code, 0 on success), then the inputs. The caller
// writes the default result and HVS_ERR_NO_CONTEXT, which a call that never runs keeps (the
// worker is gone, or clean-up refused it); the worker overwrites both.
// Index 1 passes a single byte, which the worker does not read.
struct HvCallNoArgs
{
    uint8_t unused = 0;
};

struct HvCallCreateServerArgs
{
    int32_t result;
    int32_t error;
    const char* iniPath;
};

struct HvCallStartArgs
{
    int32_t result;
    int32_t error;
    int32_t versionCount;
    const int32_t* versionArray;
    // Set when this call began listening: the address and the port, for the operator.
    QByteArray listening;
};

struct HvCallConnectionStateArgs
{
    int32_t result;
    int32_t error;
    int32_t* version;
};

// Indexes 3 (no result), 5, 8 and 9.
struct HvCallResultArgs
{
    int32_t result;
    int32_t error;
};

struct HvCallInMsgGetNextArgs
{
    int32_t result;
    int32_t error;
    HvMsg* msg;
};

struct HvCallOutMsgSendArgs
{
    int32_t result;
    int32_t error;
    const HvMsg* msg;
    int32_t* msgoutId;
};

// Index 10: the send's result and reason, then the get-next's.
struct HvCallOutMsgSendGetNextArgs
{
    int32_t result;
    int32_t error;
    const HvMsg* msg;
    int32_t* msgoutId;
    HvMsg* next;
    int32_t nextResult;
    int32_t nextError;
};

static_assert(offsetof(HvCallCreateServerArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallStartArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallConnectionStateArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallInMsgGetNextArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallOutMsgSendArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallResultArgs, result) == 0, "result comes first");
static_assert(offsetof(HvCallOutMsgSendGetNextArgs, result) == 0, "result comes first");
static_assert(sizeof(HvCallNoArgs) == 1, "index 1 passes a single byte");

#endif
