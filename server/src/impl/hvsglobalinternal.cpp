#include <stdexcept>

#include "hvscalls.h"
#include "hvsglobal.h"
#include "hvsimpl.h"

namespace {

// Index 7 alone and as the first half of index 10.
int32_t sendOutMsg(HvServer* server, const HvMsg* msg, int32_t* msgoutId, int32_t* error)
{
    const int32_t result = server != nullptr ? server->outMsgSend(msg, msgoutId) : -1;
    *error = server == nullptr ? HVS_ERR_NO_SERVER : result == 0 ? 0 : server->lastCommandError();
    return result;
}

// Index 6 alone and as the second half of index 10.
int32_t takeNextInMsg(HvServer* server, HvMsg* msg, int32_t* error)
{
    const int32_t result = server != nullptr ? server->inMsgGetNext(msg) : -1;
    *error = server == nullptr ? HVS_ERR_NO_SERVER : result == 0 ? 0 : HVS_ERR_NO_MESSAGE;
    return result;
}

} // namespace

HvServerGlobalInternal::HvServerGlobalInternal(HvServerGlobalExternal* bridge)
    : QObject(nullptr)
    , external(bridge)
{
    if (external == nullptr) {
        throw std::invalid_argument("HvServerGlobalInternal::HvServerGlobalInternal(): external==nullptr");
    }
}

HvServerGlobalInternal::~HvServerGlobalInternal()
{
    deleteServer();
}

void HvServerGlobalInternal::processExtCall(int func_index, long long data_ptr_long_long_int)
{
    // The required signature carries the record's address as an integer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    serveExtCall(func_index, reinterpret_cast<void*>(static_cast<quintptr>(data_ptr_long_long_int)));
}

void HvServerGlobalInternal::serveExtCall(int funcIndex, void* data)
{
    // Withdrawn by its caller when clean-up began: the record is gone, and nobody waits.
    if (external->claimCall(data)) {
        try {
            runCall(funcIndex, data);
        } catch (...) {
            // The caller keeps its default result; it must be released whatever happened.
        }
        external->wakeExtCaller();
    }
    if (server != nullptr) {
        server->resumeReceiving();
    }
}

void HvServerGlobalInternal::runCall(int funcIndex, void* data)
{
    // Every record but index 1's has the reason after the result.
    const int32_t noServer = HVS_ERR_NO_SERVER;
    switch (funcIndex) {
    case HvCallCreateServer: {
        auto* args = static_cast<HvCallCreateServerArgs*>(data);
        args->result = createServer(args->iniPath, &args->error);
        break;
    }
    case HvCallDeleteServer:
        deleteServer();
        break;
    case HvCallStart: {
        auto* args = static_cast<HvCallStartArgs*>(data);
        const bool wasListening = server != nullptr && server->listenPort() != 0;
        args->result = server != nullptr ? server->start(args->versionCount, args->versionArray) : -1;
        if (args->result == 0 && !wasListening) {
            args->listening = server->listeningAddress();
        }
        args->error = server == nullptr ? noServer : args->result == 0 ? 0 : server->lastCommandError();
        break;
    }
    case HvCallStop: {
        auto* args = static_cast<HvCallResultArgs*>(data);
        if (server != nullptr) {
            server->stop();
        }
        args->error = server != nullptr ? 0 : noServer;
        break;
    }
    case HvCallInMsgGetNext: {
        auto* args = static_cast<HvCallInMsgGetNextArgs*>(data);
        args->result = takeNextInMsg(server, args->msg, &args->error);
        break;
    }
    case HvCallOutMsgSend: {
        auto* args = static_cast<HvCallOutMsgSendArgs*>(data);
        args->result = sendOutMsg(server, args->msg, args->msgoutId, &args->error);
        break;
    }
    case HvCallOutMsgSendGetNext: {
        auto* args = static_cast<HvCallOutMsgSendGetNextArgs*>(data);
        args->result = sendOutMsg(server, args->msg, args->msgoutId, &args->error);
        args->nextResult = takeNextInMsg(server, args->next, &args->nextError);
        break;
    }
    default:
        break;
    }
}

int32_t HvServerGlobalInternal::createServer(const char* iniPath, int32_t* error)
{
    *error = 0;
    if (server != nullptr) {
        return 0;
    }
    try {
        server = new HvServer(iniPath, this);
    } catch (const HvConfigError& refused) {
        *error = refused.code;
        return -1;
    } catch (...) {
        *error = HVS_ERR_GENERIC;
        return -1;
    }
    // The trace is a setting of the log, which the first call of the process made, and not of
    // the hvs_init that creates the server.
    server->setTraceMessages(external->tracesMessages());
    server->setQueueMonitor(&external->queueMonitor());
    server->setPublishedState(&external->publishedState());
    server->setCallWaitingProbe([bridge = external] { return bridge->callWaiting(); });
    external->queueMonitor().setServerPresent(true);
    return 0;
}

void HvServerGlobalInternal::deleteServer()
{
    delete server;
    server = nullptr;
    external->queueMonitor().setServerPresent(false);
    external->publishedState().publishServer(false);
}
