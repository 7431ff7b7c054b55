#include "hvsimpl.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSocket>

#include <new>
#include <utility>

#include "hvlog.h"
#include "hvstimeofday.h"

namespace {

bool expired(const QElapsedTimer& clock, qint64 limitMs)
{
    return !clock.isValid() || clock.hasExpired(limitMs);
}

int32_t listenError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return HVS_ERR_ADDRESS_IN_USE;
    case QAbstractSocket::SocketAccessError:
        return HVS_ERR_ADDRESS_NOT_PERMITTED;
    default:
        return HVS_ERR_LISTEN;
    }
}

} // namespace

HvServer::HvServer(const char* configFile, QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    server.setMaxPendingConnections(1);
    readConfiguration(configFile);

    connect(&server, SIGNAL(newConnection()), this, SLOT(fsmOnEvent_ServerNewConnection()));
    supervisionTimer.setSingleShot(false);
    supervisionTimer.setInterval(kSupervisionIntervalMs);
    connect(&supervisionTimer, SIGNAL(timeout()), this, SLOT(fsmOnEvent_TimerTimeout()));
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &HvServer::doFlushSocket);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &HvServer::doFlushSocketIfStale);
    }
    connectingTimer.invalidate();
    receiveTimer.invalidate();
    sendTimer.invalidate();
    backlogTimer.invalidate();
}

HvServer::~HvServer()
{
    stop();
    doFinishClosingSocket();
    disconnect(&supervisionTimer, SIGNAL(timeout()), this, SLOT(fsmOnEvent_TimerTimeout()));
    disconnect(&server, SIGNAL(newConnection()), this, SLOT(fsmOnEvent_ServerNewConnection()));
    // The socket is destroyed with `server`, after this object's members: it must not reach
    // our slots from its destructor.
    if (socket)
        socket->disconnect(this);
}

void HvServer::readConfiguration(const char* fileName)
{
    const HvServerConfig config = hvReadServerConfig(fileName);
    configFileName = QString::fromUtf8(fileName);
    hostAddress = config.hostAddress;
    port = config.port;
    maxLineSize = config.maxLineSize;
    maxQueuedMessages = config.maxQueuedMessages;
    maxQueuedBytes = config.maxQueuedBytes;
    maxUnsentBytes = config.maxUnsentBytes;
}

const char* HvServer::stateName(int32_t state)
{
    switch (state) {
    case Stopped:
        return "stopped";
    case Listening:
        return "listening";
    case Connecting1:
        return "connecting(1)";
    case Connecting2:
        return "connecting(2)";
    case Connecting3:
        return "connecting(3)";
    case Connecting4:
        return "connecting(4)";
    case Connecting5:
        return "connecting(5)";
    case Connecting6:
        return "connecting(6)";
    case Connected:
        return "connected";
    default:
        return "(unknown)";
    }
}

void HvServer::changeState(State newState)
{
    const State oldState = state;
    state = newState;
    HV_LOG(INFO, "HvServer::changeState") << "state: [" << stateName(oldState) << "]->[" << stateName(newState) << "]";
}

void HvServer::guardState()
{
    if (state < Stopped || state > Connected)
        changeState(Stopped);
}

// ---- Commands ------------------------------------------------------------------------------

int32_t HvServer::start(int32_t version_count, const int32_t* version_array)
{
    HV_LOG(INFO, "HvServer::start") << "command Start {";
    HV_LOG(INFO, "HvServer::start") << "- version_count: " << version_count;
    if (version_array) {
        for (int32_t i = 0; i < version_count; ++i)
            HV_LOG(INFO, "HvServer::start") << "- version[" << i << "]: " << version_array[i];
    }
    const int32_t result = fsmOnCommand_Start(version_count, version_array);
    HV_LOG(INFO, "HvServer::start") << "- return " << result;
    HV_LOG(INFO, "HvServer::start") << "} (command Start)";
    if (result != 0 && !listenErrorText.isEmpty())
        HV_LOG(ERROR, "HvServer::start") << "Cannot listen on port " << port << ": " << listenErrorText;
    return result;
}

int32_t HvServer::fsmOnCommand_Start(int32_t version_count, const int32_t* version_array)
{
    guardState();
    if (state != Stopped)
        return 0;
    if (version_count < 1 || !version_array) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_Start")
            << "Command protocol version list is empty (size: " << version_count
            << ", ptr: " << (version_array ? "initialized" : "NULL");
        commandError = HVS_ERR_BAD_ARGUMENT;
        return -1;
    }
    listenErrorText.clear();
    supportedVersions.clear();
    for (int32_t i = 0; i < version_count && version_array[i] > 0; ++i)
        supportedVersions.append(version_array[i]);

    if (!server.listen(QHostAddress::Any, port)) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_Start") << "Listening start failed";
        listenErrorText = server.errorString();
        commandError = listenError(server.serverError());
        return -1;
    }
    connectingTimer.invalidate();
    receiveTimer.invalidate();
    sendTimer.invalidate();
    supervisionTimer.start();
    QMetaObject::invokeMethod(this, "fsmOnEvent_TimerTimeout", Qt::QueuedConnection);
    changeState(Listening);
    return 0;
}

void HvServer::stop()
{
    HV_LOG(INFO, "HvServer::stop") << "command Stop {";
    doStopSteps();
    HV_LOG(INFO, "HvServer::stop") << "} (command Stop)";
}

void HvServer::fsmOnCommand_Stop()
{
    doStopSteps();
}

void HvServer::doStopSteps()
{
    guardState();
    if (state == Stopped)
        return;
    server.close();
    server.discardPending();
    supervisionTimer.stop();
    doDisconnect();
    doResetConnection();
    const int32_t previousState = state;
    changeState(Stopped);
    if (previousState == Connected)
        doNotifyServerDisonnected(HVS_BRK_STOPPED, disconnectText(HVS_BRK_STOPPED));
}

bool HvServer::getConnectionState(int32_t* version) const
{
    if (version)
        *version = agreedVersion;
    return state == Connected;
}

// ---- Acceptance and supervision -----------------------------------------------------------

void HvServer::fsmOnEvent_ServerNewConnection()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_ServerNewConnection") << "(new pending connection)";
    guardState();
    doSettleCurrentSocket();
    switch (state) {
    case Listening:
        doAdmitPendingConnection();
        break;
    default:
        doRemovePendingConnections();
        break;
    }
}

void HvServer::fsmOnEvent_TimerTimeout()
{
    if (!supervisionTimer.isActive())
        return;
    guardState();
    if (isConnecting()) {
        if (expired(connectingTimer, kHandshakeTimeoutMs))
            doAbandonHandshake();
        return;
    }
    switch (state) {
    case Listening:
        if (server.hasPendingConnections()) {
            HV_LOG(WARNING, "HvServer::fsmOnEvent_TimerTimeout")
                << "Additional pending connections detected from timer";
            fsmOnEvent_ServerNewConnection();
        }
        break;
    case Connected:
        doSuperviseConnected();
        break;
    default:
        break;
    }
}

void HvServer::doSuperviseConnected()
{
    if (expired(sendTimer, kKeepAliveIntervalMs)) {
        HvMsg alive;
        alive.makeAlive();
        int32_t status = SendFailed;
        doOutMsgSend(&alive, nullptr, &status);
        if (status != SendDone || !doWriteHeldLines()) {
            doDropConnection(HVS_BRK_KEEPALIVE_FAILED);
            return;
        }
        sendTimer.start();
    }
    // A client that the server itself has stopped reading from is not silent; one that does not
    // read what it is sent is judged by how long its backlog lasts. Once the client has ended
    // its stream, the limit bounds how long its last lines wait for the host.
    if ((readingPaused || isOutputBacklogged()) && !clientEnded())
        receiveTimer.start();
    if (!isOutputBacklogged()) {
        backlogTimer.invalidate();
    } else if (!backlogTimer.isValid()) {
        backlogTimer.start();
    } else if (backlogTimer.hasExpired(kReceiveTimeoutMs)) {
        doDropConnection(HVS_BRK_SEND_FAILED, "Client does not read: output backlog not drained");
        return;
    }
    if (!expired(receiveTimer, kReceiveTimeoutMs))
        return;
    if (!clientEnded()) {
        doDropConnection(HVS_BRK_SILENCE);
        return;
    }
    HV_LOG(WARNING, "HvServer::fsmOnEvent_TimerTimeout")
        << "Client ended its stream; its last lines were not taken within " << kReceiveTimeoutMs
        << " ms: " << received.pending() << " bytes dropped";
    doDropConnection(HVS_BRK_DISCONNECTED);
}

void HvServer::fsmOnEvent_SocketDisconnected()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketDisconnected") << "(socket disconnected)";
    guardState();
    if (ownDisconnect)
        return;
    if (isConnecting()) {
        connectingTimer.invalidate();
        changeState(Listening);
        return;
    }
    switch (state) {
    case Connected:
        doDrainYieldedReceive();
        if (state != Connected)
            break;
        sendTimer.invalidate();
        receiveTimer.invalidate();
        changeState(Listening);
        doNotifyServerDisonnected(HVS_BRK_DISCONNECTED, disconnectText(HVS_BRK_DISCONNECTED));
        break;
    default:
        break;
    }
}

void HvServer::fsmOnEvent_SocketError(QAbstractSocket::SocketError socketError)
{
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketError") << "(socket error " << static_cast<int>(socketError) << ")";
    guardState();
    if (ownDisconnect)
        return;
    if (isConnecting()) {
        doAbandonHandshake();
        return;
    }
    switch (state) {
    case Connected:
        // The socket's bytes are read by us: what it reports itself is a failed write.
        doDrainYieldedReceive();
        if (state == Connected)
            doDropConnection(HVS_BRK_SEND_FAILED);
        break;
    default:
        break;
    }
}

void HvServer::doAbandonHandshake()
{
    doDisconnect();
    doResetConnection();
    changeState(Listening);
}

void HvServer::doDropConnection(int32_t code)
{
    doDropConnection(code, QByteArray());
}

void HvServer::doDropConnection(int32_t code, const QByteArray& text)
{
    doDisconnect();
    doResetConnection();
    changeState(Listening);
    doNotifyServerDisonnected(code, text.isEmpty() ? disconnectText(code) : text);
}

void HvServer::doResetConnection()
{
    connectingTimer.invalidate();
    sendTimer.invalidate();
    receiveTimer.invalidate();
    backlogTimer.invalidate();
    readingPaused = false;
    outputPaused = false;
    readFailed = false;
    receiveYielded = false;
    received.clear();
    unsentLines.reset();
}

QByteArray HvServer::disconnectText(int32_t code) const
{
    switch (code) {
    case HVS_BRK_STOPPED:
        return QByteArray();
    case HVS_BRK_DISCONNECTED:
        return "Disconnected";
    case HVS_BRK_SILENCE:
        return "Connection lost (1)";
    default:
        // Read after the disconnect, so that it names what ended the connection.
        return socketErrorText();
    }
}

void HvServer::doDisconnect()
{
    HV_LOG(INFO, "HvServer::doDisconnect") << "(disconnecting)";
    if (!socket)
        return;
    const bool wasOwnDisconnect = ownDisconnect;
    ownDisconnect = true;
    // Lines already accepted still leave before the connection closes; the socket's own
    // buffer is written before it closes.
    if (!unsentLines.isEmpty() && socket->state() == QAbstractSocket::ConnectedState)
        unsentLines.flushTo(*socket);
    unsentLines.discard();
    socket->disconnectFromHost();
    ownDisconnect = wasOwnDisconnect;
}

void HvServer::doFinishClosingSocket()
{
    if (!socket)
        return;
    QElapsedTimer clock;
    clock.start();
    // Deleting the socket would discard what it still holds for a client that reads.
    while (socket->state() == QAbstractSocket::ClosingState && !clock.hasExpired(kStopFlushTimeoutMs))
        socket->waitForDisconnected(static_cast<int>(kStopFlushTimeoutMs - clock.elapsed()));
}

void HvServer::doNotifyServerConnected()
{
    HV_LOG(INFO, "HvServer::doNotifyServerConnected") << "CONNECTED (user protocol: " << agreedVersion << ")";
    HvMsg notice;
    notice.makeLink(agreedVersion);
    enqueue(std::move(notice));
}

void HvServer::doNotifyServerDisonnected(int32_t code, const QByteArray& text)
{
    HV_LOG(INFO, "HvServer::doNotifyServerDisonnected") << "DISCONNECTED (" << code << ") \"" << text << "\"";
    HvMsg notice;
    notice.makeBreak(code, text);
    enqueue(std::move(notice));
}

void HvServer::setQueueMonitor(HvQueueMonitor* monitor)
{
    queueMonitor = monitor;
    if (queueMonitor)
        queueMonitor->publish(inMsgCount());
}

QByteArray HvServer::socketErrorText() const
{
    return socket ? socket->errorString().toUtf8() : QByteArray();
}

// ---- Socket events -------------------------------------------------------------------------

void HvServer::fsmOnEvent_SocketReadyRead()
{
    if (traceMessages)
        HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "(bytes recieved at " << hvTimeOfDayText() << ")";
    doGuardedReadyRead();
}

void HvServer::resumeReceiving()
{
    if (!receiveYielded)
        return;
    receiveYielded = false;
    doGuardedReadyRead();
}

void HvServer::doDrainYieldedReceive()
{
    // What the client sent before it left, or before another client is judged, comes first.
    if (!receiveYielded)
        return;
    receiveYielded = false;
    const bool wasDraining = std::exchange(drainingReceive, true);
    doGuardedReadyRead();
    drainingReceive = wasDraining;
}

void HvServer::doGuardedReadyRead()
{
    if (socket)
        socket->beginPass();
    try {
        doReadyRead();
    } catch (const std::bad_alloc&) {
        // What the peer sent must not take the process down: only its connection ends.
        received.clear();
        HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Out of memory while reading";
        if (state == Connected)
            doDropConnection(HVS_BRK_RECEIVE_FAILED, "Out of memory while reading");
        else if (isConnecting())
            doAbandonHandshake();
    }
}

void HvServer::doReadyRead()
{
    guardState();
    switch (state) {
    case Connecting1:
        doHandshakeExchange1();
        break;
    case Connecting3:
        doHandshakeExchange2();
        break;
    case Connecting5:
        doHandshakeExchange3();
        break;
    case Connected:
        doReceiveMessages();
        break;
    default:
        // Bytes stay in the socket until the state moves on.
        break;
    }
    doAfterReadPass();
}

void HvServer::doAfterReadPass()
{
    if (!socket)
        return;
    if (readFailed) {
        doOnReadFailure();
        return;
    }
    if (clientEnded()) {
        doOnEndOfStream();
        return;
    }
    // A pass that stopped early leaves bytes in the socket: they are read when reading resumes.
    if (isReadingState() && !readingPaused && !outputPaused && !receiveYielded)
        socket->watchForMore();
}

void HvServer::doOnReadFailure()
{
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketError") << "(socket error " << static_cast<int>(socket->error()) << ")";
    if (isConnecting()) {
        doAbandonHandshake();
        return;
    }
    switch (state) {
    case Connected:
        doDropConnection(HVS_BRK_DISCONNECTED);
        break;
    default:
        break;
    }
}

void HvServer::doOnEndOfStream()
{
    // The client sends nothing more, but what it sent before is still served: the lines held are
    // handled (waiting for room in the queue if need be), then the connection closes once every
    // ACK and every message accepted has been written.
    if (isConnecting()) {
        if (!received.hasLine())
            doAbandonHandshake();
        return;
    }
    switch (state) {
    case Connected:
        if (!readingPaused && !outputPaused && !receiveYielded && !received.hasLine())
            doCloseEndedStream();
        break;
    default:
        break;
    }
}

void HvServer::doCloseEndedStream()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "Client ended its stream";
    if (received.pending() > 0)
        HV_LOG(WARNING, "HvServer::fsmOnEvent_SocketReadyRead")
            << "Client ended its stream inside a line: " << received.pending() << " bytes dropped";
    doDropConnection(HVS_BRK_DISCONNECTED);
}

void HvServer::fsmOnEvent_SocketBytesWritten()
{
    if (traceMessages)
        HV_LOG(INFO, "HvServer::fsmOnEvent_SocketBytesWritten") << "(bytes written at " << hvTimeOfDayText() << ")";
    guardState();
    const bool allWritten = socket && socket->bytesToWrite() == 0;
    switch (state) {
    case Connecting2:
        if (allWritten) {
            changeState(Connecting3);
            doPostReadyReadIfBuffered();
        }
        break;
    case Connecting4:
        if (allWritten) {
            changeState(Connecting5);
            doPostReadyReadIfBuffered();
        }
        break;
    case Connecting6:
        if (allWritten) {
            connectingTimer.invalidate();
            sendTimer.start();
            receiveTimer.start();
            changeState(Connected);
            doNotifyServerConnected();
            doPostReadyReadIfBuffered();
        }
        break;
    case Connected:
        // A message counts as delivered only through the client's ACK.
        doResumeReadingIfDrained();
        break;
    default:
        break;
    }
}

// ---- Sending -------------------------------------------------------------------------------

int32_t HvServer::fsmOnCommand_OutMsgSend(const HvMsg* msgout, int32_t* msgout_id)
{
    guardState();
    if (state != Connected) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend") << "Server NOT connected. Output message skipped";
        if (msgout_id)
            *msgout_id = 0;
        commandError = HVS_ERR_NOT_CONNECTED;
        return -1;
    }
    if (answersAnEndedConnection(msgout)) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend")
            << "Response to request " << msgout->reqId() << " of a connection that has ended. Output message skipped";
        if (msgout_id)
            *msgout_id = 0;
        commandError = HVS_ERR_CONNECTION_ENDED;
        return -1;
    }
    // Past the bound the client is not reading: a further message would only grow our memory.
    if (isOutputBacklogged() && msgout && msgout->isUserMsg()) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend")
            << "Output backlog full (" << unsentBytes()
            << " bytes unsent, network/max_unsent_bytes). Output message skipped";
        if (msgout_id)
            *msgout_id = 0;
        commandError = HVS_ERR_BACKLOG_FULL;
        return -1;
    }
    int32_t sent = SendFailed;
    doOutMsgSend(msgout, msgout_id, &sent);
    if (sent == SendFailed) {
        commandError = HVS_ERR_WRITE_FAILED;
        doDropConnection(HVS_BRK_SEND_FAILED);
        return -1;
    }
    if (sent == SendSkipped) {
        // Skipped for being empty, or for its version (the only other reason).
        commandError = !msgout || msgout->isEmpty() ? HVS_ERR_NO_MESSAGE : HVS_ERR_WRONG_VERSION;
        return -1;
    }
    sendTimer.start();
    // A host with more requests to answer is likely to send again at once: its answers then
    // leave together, when it pauses or the queue runs empty. Lines that the receive loop left
    // for this call are more requests on their way.
    if (incomingQueue.empty() && !receiveYielded) {
        doFlushSocket();
        if (state != Connected) {
            commandError = HVS_ERR_WRITE_FAILED;
            return -1;
        }
    }
    return 0;
}
