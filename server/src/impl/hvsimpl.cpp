#include "hvsimpl.h"

#include <QAbstractEventDispatcher>
#include <QTcpSocket>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "hvlog.h"
#include "hvlogescape.h"
#include "hvtimeofday.h"

namespace {

// Bytes the client socket may buffer from the kernel between two reads: beyond it TCP pushes
// back on the client, which keeps the memory of a connection bounded.
constexpr qint64 kSocketReadBufferSize = 256 * 1024;
constexpr int32_t kLargestMsgId = 2147483646;
// Reads of the current socket before a new connection is judged: enough for its end to be seen
// behind the data in flight, few enough that a client that keeps sending cannot hold us here.
constexpr int kSettlePasses = 64;
// The longest that an accepted line waits for the lines that may join it in one write.
constexpr qint64 kMaxUnsentDelayNs = 200 * 1000;
// Room for a batch of ordinary lines, so that batches do not reallocate as they grow.
constexpr int kUnsentLinesCapacity = 16 * 1024;

bool expired(const QElapsedTimer& clock, qint64 limitMs)
{
    return !clock.isValid() || clock.hasExpired(limitMs);
}

bool isReadable(qintptr descriptor)
{
    pollfd entry { static_cast<int>(descriptor), POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

QByteArray joined(const QList<int32_t>& values)
{
    QByteArray text;
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += QByteArray::number(values[i]);
    }
    return text;
}

} // namespace

HvServer::HvServer(const char* configFileName, QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    server.setMaxPendingConnections(1);
    readConfiguration(configFileName);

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
    case Stopped: return "stopped";
    case Listening: return "listening";
    case Connecting1: return "connecting(1)";
    case Connecting2: return "connecting(2)";
    case Connecting3: return "connecting(3)";
    case Connecting4: return "connecting(4)";
    case Connecting5: return "connecting(5)";
    case Connecting6: return "connecting(6)";
    case Connected: return "connected";
    default: return "(unknown)";
    }
}

void HvServer::changeState(int32_t newState)
{
    const int32_t oldState = state;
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
        return -1;
    }
    supportedVersions.clear();
    for (int32_t i = 0; i < version_count && version_array[i] > 0; ++i)
        supportedVersions.append(version_array[i]);

    if (!server.listen(QHostAddress::Any, port)) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_Start") << "Listening start failed";
        HV_LOG(ERROR, "HvServer::fsmOnCommand_Start") << "- " << server.errorString();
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
    supervisionTimer.stop();
    doDisconnect();
    connectingTimer.invalidate();
    receiveTimer.invalidate();
    sendTimer.invalidate();
    readingPaused = false;
    outputPaused = false;
    backlogTimer.invalidate();
    const int32_t previousState = state;
    changeState(Stopped);
    if (previousState == Connected)
        doNotifyServerDisonnected(0, disconnectText(0));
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

void HvServer::doSettleCurrentSocket()
{
    // A client that has just closed and connected again would otherwise be refused as a second
    // client: what its old connection already holds (data, its end, an error) comes first.
    for (int pass = 0; pass < kSettlePasses && socket && state != Listening && state != Stopped; ++pass) {
        // Qt reports a wait that finds nothing as a socket error: ask the system first.
        if (socket->state() != QAbstractSocket::ConnectedState || !isReadable(socket->socketDescriptor())
            || !socket->waitForReadyRead(0))
            return;
    }
}

void HvServer::doRemovePendingConnections()
{
    if (!server.hasPendingConnections())
        return;
    HV_LOG(WARNING, "HvServer::fsmOnEvent_ServerNewConnection") << "Unexpected incoming connections detected - start removing";
    int removed = 0;
    while (server.hasPendingConnections()) {
        QTcpSocket* pending = server.nextPendingConnection();
        if (pending) {
            pending->abort();
            delete pending;
        }
        ++removed;
    }
    HV_LOG(WARNING, "HvServer::fsmOnEvent_ServerNewConnection") << "Removed " << removed << " connections";
}

void HvServer::doAdmitPendingConnection()
{
    if (!server.hasPendingConnections())
        return;
    QTcpSocket* candidate = server.nextPendingConnection();
    if (!candidate)
        return;
    const char* refusal = nullptr;
    if (!candidate->isOpen() || !candidate->isValid())
        refusal = "Socket invalid";
    else if (candidate->state() != QAbstractSocket::ConnectedState)
        refusal = "Socket not in connected state";
    if (refusal) {
        HV_LOG(ERROR, "HvServer::fsmOnEvent_ServerNewConnection") << refusal;
        candidate->abort();
        delete candidate;
        return;
    }
    // IPv4 addresses compare in their IPv4-mapped IPv6 form, so a dual-stack peer matches too.
    const Q_IPV6ADDR peer = candidate->peerAddress().toIPv6Address();
    const Q_IPV6ADDR expected = hostAddress.toIPv6Address();
    if (std::memcmp(peer.c, expected.c, sizeof(peer.c)) != 0) {
        HV_LOG(ERROR, "HvServer::fsmOnEvent_ServerNewConnection")
            << "Socket peer address incorrect: " << candidate->peerAddress().toString()
            << ", valid address should be: " << hostAddress.toString();
        candidate->abort();
        delete candidate;
        return;
    }

    candidate->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // The ACK of a request and the host's answer leave in separate writes; with Nagle's
    // algorithm the answer would wait for the client's delayed acknowledgement.
    candidate->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    candidate->setReadBufferSize(kSocketReadBufferSize);
    if (socket) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    socket = candidate;
    received.clear();
    unsentLines.clear();
    unsentLines.reserve(kUnsentLinesCapacity);
    readingPaused = false;
    outputPaused = false;
    backlogTimer.invalidate();
    connect(socket, SIGNAL(disconnected()), this, SLOT(fsmOnEvent_SocketDisconnected()));
    connect(socket, SIGNAL(error(QAbstractSocket::SocketError)), this, SLOT(fsmOnEvent_SocketError(QAbstractSocket::SocketError)));
    connect(socket, SIGNAL(readyRead()), this, SLOT(fsmOnEvent_SocketReadyRead()));
    connect(socket, SIGNAL(bytesWritten(qint64)), this, SLOT(fsmOnEvent_SocketBytesWritten()));
    connectingTimer.start();
    changeState(Connecting1);
    // Bytes that arrived while the connection waited in the server had their readyRead before
    // the connection above was made.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
}

void HvServer::fsmOnEvent_TimerTimeout()
{
    if (!supervisionTimer.isActive())
        return;
    guardState();
    switch (state) {
    case Listening:
        if (server.hasPendingConnections()) {
            HV_LOG(WARNING, "HvServer::fsmOnEvent_TimerTimeout") << "Additional pending connections detected from timer";
            fsmOnEvent_ServerNewConnection();
        }
        break;
    case Connecting1:
    case Connecting2:
    case Connecting3:
    case Connecting4:
    case Connecting5:
    case Connecting6:
        if (expired(connectingTimer, kHandshakeTimeoutMs))
            doAbandonHandshake();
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
        int32_t status = -1;
        doOutMsgSend(&alive, nullptr, &status);
        if (status != 0) {
            doDropConnection(-4);
            return;
        }
        doFlushSocket();
        if (state != Connected)
            return;
        sendTimer.start();
    }
    // A client that the server itself has stopped reading from is not silent; one that does not
    // read what it is sent is judged by how long its backlog lasts.
    if (readingPaused || isOutputBacklogged())
        receiveTimer.start();
    if (!isOutputBacklogged()) {
        backlogTimer.invalidate();
    } else if (!backlogTimer.isValid()) {
        backlogTimer.start();
    } else if (backlogTimer.hasExpired(kReceiveTimeoutMs)) {
        doDropConnection(-2, "Client does not read: output backlog not drained");
        return;
    }
    if (expired(receiveTimer, kReceiveTimeoutMs))
        doDropConnection(-5);
}

void HvServer::fsmOnEvent_SocketDisconnected()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketDisconnected") << "(socket disconnected)";
    guardState();
    if (ownDisconnect)
        return;
    switch (state) {
    case Connecting1:
    case Connecting2:
    case Connecting3:
    case Connecting4:
    case Connecting5:
    case Connecting6:
        connectingTimer.invalidate();
        changeState(Listening);
        break;
    case Connected:
        sendTimer.invalidate();
        receiveTimer.invalidate();
        changeState(Listening);
        doNotifyServerDisonnected(1, disconnectText(1));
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
    switch (state) {
    case Connecting1:
    case Connecting2:
    case Connecting3:
    case Connecting4:
    case Connecting5:
    case Connecting6:
        doAbandonHandshake();
        break;
    case Connected:
        doDropConnection(1);
        break;
    default:
        break;
    }
}

void HvServer::doAbandonHandshake()
{
    connectingTimer.invalidate();
    doDisconnect();
    changeState(Listening);
}

void HvServer::doDropConnection(int32_t code)
{
    doDropConnection(code, QByteArray());
}

void HvServer::doDropConnection(int32_t code, const QByteArray& text)
{
    connectingTimer.invalidate();
    sendTimer.invalidate();
    receiveTimer.invalidate();
    doDisconnect();
    changeState(Listening);
    doNotifyServerDisonnected(code, text.isEmpty() ? disconnectText(code) : text);
}

QByteArray HvServer::disconnectText(int32_t code) const
{
    switch (code) {
    case 0:
        return QByteArray();
    case 1:
        return "Disconnected";
    case -5:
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
    // Lines already accepted still leave before the connection closes.
    if (!unsentLines.isEmpty() && socket->isWritable())
        socket->write(unsentLines);
    unsentLines.resize(0);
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

void HvServer::enqueue(HvMsg&& msg)
{
    doQueueIncoming(std::move(msg), 0);
    doPublishQueueSize();
}

void HvServer::doQueueIncoming(HvMsg&& msg, qint64 lineBytes)
{
    incomingQueue.push_back({ std::move(msg), lineBytes });
    queuedLineBytes += lineBytes;
}

void HvServer::doPublishQueueSize()
{
    if (queueMonitor)
        queueMonitor->publish(inMsgCount());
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

bool HvServer::lineMayBeBuffered() const
{
    return received.hasLine() || (socket && socket->bytesAvailable() > 0);
}

void HvServer::doPostReadyReadIfBuffered()
{
    if (lineMayBeBuffered())
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
}

// ---- Line framing --------------------------------------------------------------------------

bool HvServer::hasLineToRead(int32_t* err)
{
    *err = 0;
    if (received.hasLine())
        return true;
    if (!socket) {
        *err = -1;
        return false;
    }
    received.append(socket->readAll());
    if (received.hasLine())
        return true;
    if (isOverLineLimit(received.pending()))
        *err = -2;
    return false;
}

bool HvServer::isOverLineLimit(qint64 length) const
{
    if (length <= maxLineSize)
        return false;
    HV_LOG(ERROR, "HvServer::readLineFromSocket")
        << "Incoming line exceeds the limit of " << maxLineSize << " bytes (network/max_line_size)";
    return true;
}

int32_t HvServer::writeLineToSocket(const QByteArray& content, bool encode)
{
    if (!socket)
        return -1;
    if (state != Connected) {
        QByteArray line = encode ? HvWire::toBase64Url(content) : content;
        line.append('\n');
        return socket->write(line) < 0 ? -1 : 0;
    }
    if (!socket->isWritable())
        return -1;
    if (unsentLines.isEmpty())
        unsentSince.start();
    if (encode)
        HvWire::appendBase64Url(unsentLines, content);
    else
        unsentLines.append(content);
    unsentLines.append('\n');
    return 0;
}

QByteArray HvServer::readLineFromSocket(int32_t* err, bool decode, qint64* lineBytes)
{
    int32_t status = 0;
    QByteArray line;
    // A line that arrived whole is held to the same limit as one still incomplete.
    if (hasLineToRead(&status) && received.takeLine(&line) && isOverLineLimit(line.size())) {
        status = -2;
        line.clear();
    }
    if (lineBytes)
        *lineBytes = line.size();
    if (err)
        *err = status;
    if (status != 0 || line.isEmpty())
        return QByteArray();
    line = HvWire::trimmed(line);
    return decode ? HvWire::fromBase64Url(line) : line;
}

HvMsg HvServer::readMsgFromSocket(int32_t* err, qint64* lineBytes)
{
    int32_t status = 0;
    const QByteArray payload = readLineFromSocket(&status, true, lineBytes);
    if (status == 0 && payload.isEmpty()) {
        if (err)
            *err = 0;
        return HvMsg();
    }
    // What is logged of this line comes after the empty lines before it.
    doLogWaiting();
    if (status != 0) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Reading from socket: error " << status;
        if (err)
            *err = -1;
        return HvMsg();
    }
    if (err)
        *err = 0;
    if (payload.at(0) != HvWire::kFormatTag) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Decoding: error " << -1;
        if (err)
            *err = -1;
        return HvMsg();
    }
    // `payload` outlives the view.
    const QByteArray json = QByteArray::fromRawData(payload.constData() + 1, payload.size() - 1);
    HV_LOG(INFO, "HvServer::readMsgFromSocket") << "(i) " << hvLogEscaped(json);
    HvMsg msg;
    msg.fromJson(json);
    if (msg.isEmpty()) {
        HV_LOG(ERROR, "HvServer::readMsgFromSocket") << "Message format: error";
        if (err)
            *err = -1;
    }
    return msg;
}

// ---- Handshake -----------------------------------------------------------------------------

void HvServer::fsmOnEvent_SocketReadyRead()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketReadyRead") << "(bytes recieved at " << hvTimeOfDayText() << ")";
    try {
        doReadyRead();
    } catch (const std::bad_alloc&) {
        // What the peer sent must not take the process down: only its connection ends.
        received.clear();
        HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Out of memory while reading";
        if (state == Connected)
            doDropConnection(-3, "Out of memory while reading");
        else if (state != Stopped && state != Listening)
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
}

void HvServer::doHandshakeExchange1()
{
    int32_t err = 0;
    // The first line may come in several segments: wait for it to be complete.
    if (!hasLineToRead(&err)) {
        if (err != 0)
            doConnectingError(-1);
        return;
    }
    const QByteArray line = readLineFromSocket(&err, false);
    if (err != 0 || !line.startsWith(HvWire::kProtocolPrefix)) {
        doConnectingError(-1);
        return;
    }
    const QByteArray tag = HvWire::fromBase64Url(line.mid(int(std::strlen(HvWire::kProtocolPrefix))));
    if (tag != QByteArray(1, HvWire::kFormatTag)) {
        doConnectingError(-2);
        return;
    }
    writeLineToSocket(QByteArray(HvWire::kProtocolPrefix) + HvWire::toBase64Url(QByteArray(1, HvWire::kFormatTag)), false);
    changeState(Connecting2);
}

void HvServer::doHandshakeExchange2()
{
    for (;;) {
        int32_t err = 0;
        const QByteArray payload = readLineFromSocket(&err, true);
        if (err != 0) {
            doConnectingError(-1);
            return;
        }
        if (payload.isEmpty()) {
            // An empty line is consumed; a line behind it must not wait for more data.
            if (lineMayBeBuffered())
                continue;
            return;
        }
        if (payload.at(0) != HvWire::kFormatTag) {
            doConnectingError(-2);
            return;
        }
        if (payload.mid(1) != HvWire::kProtocolRevision) {
            doConnectingError(-3);
            return;
        }
        writeLineToSocket(HvWire::prependFormatTag(HvWire::kProtocolRevision), true);
        changeState(Connecting4);
        return;
    }
}

void HvServer::doHandshakeExchange3()
{
    for (;;) {
        int32_t result = -1;
        doCheckServerHandshakeCommandVersionReqIsRecieved(&result);
        if (result < 0) {
            doConnectingError(result);
            return;
        }
        if (result > 0) {
            if (lineMayBeBuffered())
                continue;
            return;
        }
        HvMsg answer;
        answer.makeServiceResponse(handshakeRequest, 0, QByteArray());
        answer.setParamI32("version", agreedVersion);
        writeLineToSocket(HvWire::prependFormatTag(answer.toJson()), true);
        changeState(Connecting6);
        return;
    }
}

void HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved(int32_t* result)
{
    int32_t err = 0;
    const QByteArray payload = readLineFromSocket(&err, true);
    if (err != 0) {
        *result = -1;
        return;
    }
    if (payload.isEmpty()) {
        *result = 1;
        return;
    }
    if (payload.at(0) != HvWire::kFormatTag) {
        *result = -2;
        return;
    }
    HvMsg request;
    request.fromJson(payload.mid(1));
    if (request.isEmpty()) {
        *result = -3;
        return;
    }
    if (request.type() != SRQ) {
        *result = -4;
        return;
    }
    if (request.name() != "version") {
        *result = -5;
        return;
    }
    if (!request.isArray("version")) {
        *result = -7;
        return;
    }
    int32_t e = 0;
    const int32_t count = request.getArraySize("version", &e);
    QList<int32_t> offered;
    for (int32_t i = 0; i < count && e == 0; ++i)
        offered.append(request.getArrayItemI32("version", i, &e));
    if (e != 0) {
        *result = -8;
        return;
    }
    int32_t status = -1;
    const int32_t chosen = chooseCommonVersion(supportedVersions, offered, &status);
    if (status == 0 && chosen != 0) {
        handshakeRequest = request;
        agreedVersion = chosen;
        *result = 0;
        return;
    }
    HV_LOG(WARNING, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved") << "Incompatible command protocol version";
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved") << "Supported: " << joined(supportedVersions);
    HV_LOG(INFO, "HvServer::doCheckServerHandshakeCommandVersionReqIsRecieved") << "Suggested: " << joined(offered);
    *result = -6;
}

int32_t HvServer::chooseCommonVersion(const QList<int32_t>& hostVersions, const QList<int32_t>& clientVersions,
                                      int32_t* status)
{
    QList<int32_t> host = hostVersions;
    QList<int32_t> client = clientVersions;
    std::sort(host.begin(), host.end());
    std::sort(client.begin(), client.end());
    int32_t chosen = 0;
    for (auto h = host.crbegin(); h != host.crend() && chosen == 0; ++h) {
        for (auto c = client.crbegin(); c != client.crend(); ++c) {
            if (*c == *h) {
                chosen = *h;
                break;
            }
        }
    }
    if (status)
        *status = chosen != 0 ? 0 : -1;
    return chosen;
}

void HvServer::doConnectingError(int32_t code)
{
    HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Connecting error (recieving, " << code << ")";
    doAbandonHandshake();
}

void HvServer::fsmOnEvent_SocketBytesWritten()
{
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

// ---- Receiving -----------------------------------------------------------------------------

void HvServer::doReceiveMessages()
{
    doReceiveBufferedMessages();
    doLogWaiting();
    doPublishQueueSize();
}

void HvServer::doLogWaiting()
{
    // A flood of empty lines would otherwise make one entry each.
    if (waitingCount == 1)
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message is not full - waiting";
    else if (waitingCount > 1)
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived")
            << "Incoming message is not full - waiting (" << waitingCount << " times)";
    waitingCount = 0;
}

void HvServer::doReceiveBufferedMessages()
{
    while (state == Connected) {
        // A full queue, or answers that the client does not read, leave further lines in the
        // socket, so TCP pushes back on the client.
        if (isIncomingQueueFull()) {
            readingPaused = true;
            return;
        }
        if (isOutputBacklogged()) {
            doPauseReadingForOutput();
            return;
        }
        int32_t result = -1;
        doCheckServerMsgIsReceived(&result);
        if (result < 0) {
            HV_LOG(ERROR, "HvServer::fsmOnEvent_SocketReadyRead") << "Recieving error (" << result << ")";
            doDropConnection(-3);
            return;
        }
        if (result == 0) {
            receiveTimer.start();
            continue;
        }
        // An empty line is consumed; a line behind it must not wait for more data.
        if (!lineMayBeBuffered())
            return;
    }
}

void HvServer::doCheckServerMsgIsReceived(int32_t* result)
{
    int32_t err = 0;
    qint64 lineBytes = 0;
    HvMsg msg = readMsgFromSocket(&err, &lineBytes);
    if (err != 0) {
        *result = -1;
        return;
    }
    if (msg.isEmpty()) {
        ++waitingCount;
        *result = 1;
        return;
    }
    switch (msg.type()) {
    case REQ: {
        if (msg.version() != agreedVersion) {
            HV_LOG(ERROR, "HvServer::doCheckServerMsgIsReceived")
                << "Incoming message (" << msg.id() << msg.type() << msg.version() << hvLogEscaped(msg.name())
                << ") rejected (has incorrect version)";
            *result = -1;
            return;
        }
        HvMsg ack;
        ack.makeAck(msg, 0, QByteArray());
        int32_t sent = 0;
        doOutMsgSend(&ack, nullptr, &sent);
        if (sent != 0) {
            HV_LOG(ERROR, "HvServer::doCheckServerMsgIsReceived")
                << "Incoming message (" << msg.id() << msg.type() << msg.version() << hvLogEscaped(msg.name())
                << ") rejected (cannot be ACKed because sending error)";
            *result = -3;
            return;
        }
        HV_LOG(INFO, "HvServer::doCheckServerMsgIsReceived") << "Incoming message enqueued";
        doQueueIncoming(std::move(msg), lineBytes);
        *result = 0;
        return;
    }
    case ACK:
        lastAckedMsgId = msg.reqId();
        *result = 0;
        return;
    case ALI:
    case SRQ:
    case SRS:
    case SSI:
        *result = 0;
        return;
    default:
        *result = -1;
        return;
    }
}

bool HvServer::isIncomingQueueFull() const
{
    // A message larger than the byte bound is still taken when the queue is empty.
    return incomingQueue.size() >= static_cast<size_t>(maxQueuedMessages)
        || (!incomingQueue.empty() && queuedLineBytes >= maxQueuedBytes);
}

qint64 HvServer::unsentBytes() const
{
    return unsentLines.size() + (socket ? socket->bytesToWrite() : 0);
}

bool HvServer::isOutputBacklogged() const
{
    return unsentBytes() > maxUnsentBytes;
}

void HvServer::doPauseReadingForOutput()
{
    if (outputPaused)
        return;
    outputPaused = true;
    if (!backlogTimer.isValid())
        backlogTimer.start();
    HV_LOG(WARNING, "HvServer::doReceiveBufferedMessages")
        << "Client does not read: " << unsentBytes() << " bytes unsent, reading paused (network/max_unsent_bytes)";
}

void HvServer::doResumeReadingIfDrained()
{
    if (!outputPaused || isOutputBacklogged())
        return;
    outputPaused = false;
    backlogTimer.invalidate();
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketBytesWritten") << "Output backlog drained, reading resumed";
    QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
}

int32_t HvServer::inMsgCount() const
{
    return static_cast<int32_t>(incomingQueue.size());
}

int32_t HvServer::inMsgGetNext(HvMsg* msgin)
{
    if (incomingQueue.empty()) {
        if (msgin)
            msgin->clear();
        // A host that finds the queue empty has answered everything it will for now.
        doFlushSocket();
        return -1;
    }
    if (!msgin)
        return 0;
    *msgin = std::move(incomingQueue.front().msg);
    queuedLineBytes -= incomingQueue.front().lineBytes;
    incomingQueue.pop_front();
    doPublishQueueSize();
    if (readingPaused && !isIncomingQueueFull()) {
        readingPaused = false;
        QMetaObject::invokeMethod(this, "fsmOnEvent_SocketReadyRead", Qt::QueuedConnection);
    }
    return 0;
}

// ---- Sending -------------------------------------------------------------------------------

int32_t HvServer::outMsgSend(const HvMsg* msgout, int32_t* msgout_id)
{
    HV_LOG(INFO, "HvServer::outMsgSend") << "command SendMessage {";
    const int32_t result = fsmOnCommand_OutMsgSend(msgout, msgout_id);
    HV_LOG(INFO, "HvServer::outMsgSend") << "- (out)msgout_id: " << (msgout_id ? *msgout_id : -1);
    HV_LOG(INFO, "HvServer::outMsgSend") << "- return " << result;
    HV_LOG(INFO, "HvServer::outMsgSend") << "} (command SendMessage)";
    return result;
}

int32_t HvServer::fsmOnCommand_OutMsgSend(const HvMsg* msgout, int32_t* msgout_id)
{
    guardState();
    if (state != Connected) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend") << "Server NOT connected. Output message skipped";
        if (msgout_id)
            *msgout_id = 0;
        return -1;
    }
    // Past the bound the client is not reading: a further message would only grow our memory.
    if (isOutputBacklogged() && msgout && msgout->isUserMsg()) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_OutMsgSend")
            << "Output backlog full (" << unsentBytes() << " bytes unsent, network/max_unsent_bytes). Output message skipped";
        if (msgout_id)
            *msgout_id = 0;
        return -1;
    }
    int32_t sent = -1;
    doOutMsgSend(msgout, msgout_id, &sent);
    if (sent < 0) {
        doDropConnection(-2);
        return -1;
    }
    if (sent > 0)
        return -1;
    sendTimer.start();
    // A host with more requests to answer is likely to send again at once: its answers then
    // leave together, when it pauses or the queue runs empty.
    if (incomingQueue.empty()) {
        doFlushSocket();
        if (state != Connected)
            return -1;
    }
    return 0;
}

void HvServer::doFlushSocket()
{
    if (state != Connected || !socket)
        return;
    if (!unsentLines.isEmpty()) {
        const qint64 written = socket->write(unsentLines);
        // Keeps its reserved capacity for the next batch.
        unsentLines.resize(0);
        if (written < 0) {
            doDropConnection(-2);
            return;
        }
    }
    // Hands the lines to the kernel now rather than on the next pass of the event loop.
    if (socket->bytesToWrite() > 0)
        socket->flush();
}

void HvServer::doFlushSocketIfStale()
{
    // However the host goes on calling, nothing it sent waits longer than this.
    if (!unsentLines.isEmpty() && unsentSince.nsecsElapsed() >= kMaxUnsentDelayNs)
        doFlushSocket();
}

void HvServer::doOutMsgSend(const HvMsg* msg, int32_t* msgout_id, int32_t* result)
{
    *result = -1;
    if (!msg || msg->isEmpty()) {
        if (msgout_id)
            *msgout_id = 0;
        *result = 1;
        return;
    }
    // The caller's message is never changed: a user message is written with its new id as a
    // stamped copy of it would be, without copying its parameters.
    const bool userMsg = msg->isUserMsg();
    int32_t id = msg->id();
    if (userMsg) {
        // Ids are even, never 0, and wrap from the largest to 2.
        if (static_cast<uint32_t>(msgIdCounter) - 2u > static_cast<uint32_t>(kLargestMsgId - 3))
            msgIdCounter = 2;
        else
            msgIdCounter += 2;
        id = msgIdCounter;
        if (msgout_id)
            *msgout_id = id;
        if (msg->version() != agreedVersion) {
            HV_LOG(ERROR, "HvServer::doOutMsgSend") << "Outgoing message has incorrect command protocol version (" << msg->version() << ")";
            HV_LOG(ERROR, "HvServer::doOutMsgSend") << "(o): " << msg->toJsonWithId(id);
            *result = 1;
            return;
        }
    } else if (msgout_id) {
        *msgout_id = id;
    }
    const QByteArray json = msg->toJsonWithId(id);
    if (userMsg)
        HV_LOG(INFO, "HvServer::doOutMsgSend") << "(o): " << json;
    if (writeLineToSocket(HvWire::prependFormatTag(json), true) != 0)
        return;
    if (userMsg)
        lastSentMsgId = id;
    *result = 0;
}

bool HvServer::hasUndeliveredOutMsg() const
{
    return lastSentMsgId != lastAckedMsgId;
}
