/*
 * Runs the server's connection state machine: Start opens the listener, a client passes through
 * the handshake states to Connected, and the end of a connection leads back to Listening or, after
 * Stop, to Stopped. State changes go through changeState, which also publishes them for the host.
 * An exit notes and logs its reason, lets go of the link, changes the state and, if the host had
 * been told of the client, queues the break notice last. That order matters, because the reason
 * and the error text come from a link that is gone afterwards.
 */
#include "hvsimpl.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSocket>

#include <utility>

#include "hveventdispatcher.h"
#include "hvlog.h"
#include "hvscounters.h"
#include "hvspublishedstate.h"

namespace {

// Separates an occupied address and a refused permission from the rest, so that lastCommandError
// can tell the host which it was; any other socket error becomes HVS_ERR_LISTEN.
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
    // Registered by name so that Qt can carry the error code as an argument through a queued
    // connection.
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    server.setMaxPendingConnections(1);
    // May throw HvConfigError. Nothing is connected or started by then, and the destructor does
    // not run for an object whose constructor threw.
    readConfiguration(configFile);

    connect(&server, SIGNAL(newConnection()), this, SLOT(fsmOnEvent_ServerNewConnection()));
    supervisionTimer.setSingleShot(false);
    supervisionTimer.setInterval(kSupervisionIntervalMs);
    connect(&supervisionTimer, SIGNAL(timeout()), this, SLOT(fsmOnEvent_TimerTimeout()));
    // A thread may have no dispatcher yet, in which case the flush hooks are left out. With a
    // dispatcher of another type the cast gives null, yet both signals are still connected.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        idleDispatcher = dynamic_cast<HvEventDispatcher*>(dispatcher);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &HvServer::doFlushSocketBeforeIdle);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &HvServer::doFlushSocketIfStale);
    }
    // An invalid clock means "not running"; a fresh one is made so explicitly.
    connectingTimer.invalidate();
    receiveTimer.invalidate();
    sendTimer.invalidate();
}

// Stops first, which moves a live link to `endedLink`; lastLink() then finds the connection that
// ended last, whether it ended just now or before. Its socket gets at most kStopFlushTimeoutMs,
// 5000 ms, to finish writing, so destruction can block that long.
HvServer::~HvServer()
{
    stop();
    HvClientLink* last = lastLink();
    if (last != nullptr) {
        last->finishClosing(kStopFlushTimeoutMs);
    }
    disconnect(&supervisionTimer, SIGNAL(timeout()), this, SLOT(fsmOnEvent_TimerTimeout()));
    disconnect(&server, SIGNAL(newConnection()), this, SLOT(fsmOnEvent_ServerNewConnection()));
    // The socket is destroyed with `server`, after this object's members: it must not reach
    // our slots from its destructor.
    if (last != nullptr) {
        last->socket->disconnect(this);
    }
}

void HvServer::readConfiguration(const char* fileName)
{
    // Read into a local first, so that a configuration that is refused leaves the members
    // untouched.
    const HvServerConfig config = hvReadServerConfig(fileName);
    configFileName = QString::fromUtf8(fileName);
    hostAddress = config.hostAddress;
    port = config.port;
    maxLineSize = config.maxLineSize;
    incomingQueue.setBounds(config.maxQueuedMessages, config.maxQueuedBytes);
    maxUnsentBytes = config.maxUnsentBytes;
    tls = config.tls;
}

// Takes a plain integer so that a value outside the enumeration can be logged too: guardState
// relies on this when it reports the state it replaces.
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

// The new state is stored before publishConnection reads it. The exits call this before they queue
// their notice, so a host that takes the notice finds the new state already published.
void HvServer::changeState(State newState)
{
    const State oldState = state;
    state = newState;
    HV_LOG(INFO, "HvServer::changeState") << "state: [" << stateName(oldState) << "]->[" << stateName(newState) << "]";
    // Listening begins and ends with a change of state, as the agreed version's use does.
    publishConnection();
}

// Publishes everything at once, since the next change of state may be far off and the target would
// hold old values until then. Null ends the publishing.
void HvServer::setPublishedState(HvPublishedState* target)
{
    published = target;
    if (published != nullptr) {
        published->publishServer(true);
        publishConnection();
        publishDelivery();
    }
}

void HvServer::publishConnection() const
{
    // The agreed version is published in every state, not just in Connected, because it outlives
    // the connection; the flag beside it says whether a client is there now.
    if (published != nullptr) {
        published->publishListenPort(listenPort());
        published->publishConnection(state == Connected, handshake.agreedVersion());
    }
}

void HvServer::publishDelivery() const
{
    if (published != nullptr) {
        published->publishUndelivered(outgoingIds.hasUndelivered());
    }
}

// Run at the start of commands and events so that the code after it meets a named state. Values 0
// to 8 pass; a 9 would be logged as "(unknown)" and become Stopped.
void HvServer::guardState()
{
    if (state < Stopped || state > Connected) {
        changeState(Stopped);
    }
}

// ---- Commands ------------------------------------------------------------------------------

int32_t HvServer::start(int32_t version_count, const int32_t* version_array)
{
    HV_LOG(INFO, "HvServer::start") << "command Start {";
    HV_LOG(INFO, "HvServer::start") << "- version_count: " << version_count;
    if (version_array != nullptr) {
        for (int32_t i = 0; i < version_count; ++i) {
            HV_LOG(INFO, "HvServer::start") << "- version[" << i << "]: " << version_array[i];
        }
    }
    const int32_t result = fsmOnCommand_Start(version_count, version_array);
    HV_LOG(INFO, "HvServer::start") << "- return " << result;
    HV_LOG(INFO, "HvServer::start") << "} (command Start)";
    if (result != 0 && !listenErrorText.isEmpty()) {
        HV_LOG(ERROR, "HvServer::start") << "Cannot listen on port " << port << ": " << listenErrorText;
    }
    return result;
}

// A second Start is a success without effect: in any state but Stopped it returns 0 and ignores
// the versions given, so a new list needs a Stop first.
int32_t HvServer::fsmOnCommand_Start(int32_t version_count, const int32_t* version_array)
{
    guardState();
    if (state != Stopped) {
        return 0;
    }
    if (version_count < 1 || (version_array == nullptr)) {
        HV_LOG(ERROR, "HvServer::fsmOnCommand_Start")
            << "Command protocol version list is empty (size: " << version_count
            << ", ptr: " << (version_array != nullptr ? "initialized" : "NULL");
        commandError = HVS_ERR_BAD_ARGUMENT;
        return -1;
    }
    listenErrorText.clear();
    handshake.setSupportedVersions(version_count, version_array);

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
    // Queued, so that the first supervision pass runs after this method has set Listening, and
    // without waiting out the first interval of 1000 ms. A direct call would still find Stopped.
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

// The same steps as stop(), without the command's trace.
void HvServer::fsmOnCommand_Stop()
{
    doStopSteps();
}

void HvServer::doStopSteps()
{
    guardState();
    if (state == Stopped) {
        return;
    }
    // A link exists during the handshake as well as when connected. The reason is noted before the
    // socket is touched, since the first note wins over any that closing might bring.
    if (link) {
        noteEndReason(dropReason(HVS_BRK_STOPPED), true);
        doLogEndReason();
    }
    // The listener and its waiting clients go first, so that no new client is taken while the
    // current one is closed.
    server.close();
    server.discardPending();
    supervisionTimer.stop();
    doDisconnect();
    doEndLink();
    // Remembered because changeState overwrites it. Only a Connected client was announced to the
    // host, so a Stop during the handshake queues no notice.
    const int32_t previousState = state;
    changeState(Stopped);
    if (previousState == Connected) {
        doNotifyServerDisonnected(HVS_BRK_STOPPED, disconnectText(HVS_BRK_STOPPED));
    }
}

QByteArray HvServer::listeningAddress() const
{
    if (!server.isListening()) {
        return QByteArray();
    }
    // The port is asked of the listener, not taken from the configured `port`, which may be 0 for
    // the system's choice.
    return server.serverAddress().toString().toUtf8() + " port " + QByteArray::number(server.serverPort());
}

bool HvServer::getConnectionState(int32_t* version) const
{
    // Written whether or not a client is connected: it is the last agreed version, or 0 before the
    // first agreement. The return value alone tells about the connection.
    if (version != nullptr) {
        *version = handshake.agreedVersion();
    }
    return state == Connected;
}

// ---- The end of a connection ----------------------------------------------------------------

void HvServer::fsmOnEvent_SocketDisconnected()
{
    HV_LOG(INFO, "HvServer::fsmOnEvent_SocketDisconnected") << "(socket disconnected)";
    guardState();
    // A report that arrives during one of the server's own calls on the link is left alone;
    // otherwise an exit that is closing the socket could be entered again from inside itself.
    if (link && link->isOwnCall()) {
        return;
    }
    // The host never heard of this client, so the failure is logged and counted but brings no
    // notice.
    if (isConnecting()) {
        noteEndReason("Client closed the connection during the handshake", true);
        doLogEndReason();
        HvsCounters::add(HVS_COUNTER_HANDSHAKES_FAILED);
        doEndLink();
        changeState(Listening);
        return;
    }
    switch (state) {
    case Connected:
        // Lines that the receive loop left for a host call are taken now, so that messages which
        // came before the disconnect are queued ahead of the break notice. Draining can itself end
        // the connection, and the check after it then prevents a second notice.
        doDrainYieldedReceive();
        if (state != Connected) {
            break;
        }
        noteEndReason(dropReason(HVS_BRK_DISCONNECTED), true);
        doLogEndReason();
        doEndLink();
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
    if (link && link->isOwnCall()) {
        return;
    }
    if (isConnecting()) {
        // Noted before doAbandonHandshake adds its vaguer reason, which the first note then keeps
        // out.
        noteEndReason("Socket error during the handshake: " + socketErrorText());
        doAbandonHandshake();
        return;
    }
    switch (state) {
    case Connected:
        // The socket's bytes are read by us: what it reports itself is a failed write.
        doDrainYieldedReceive();
        // Draining may already have dropped the connection; a second drop would queue a second
        // notice.
        if (state == Connected) {
            doDropConnection(HVS_BRK_SEND_FAILED);
        }
        break;
    default:
        break;
    }
}

// Gives up a client before the host knows of it: logged, counted and closed, with the listener
// left open for the next one.
void HvServer::doAbandonHandshake()
{
    noteEndReason("Handshake given up");
    doLogEndReason();
    // No notice takes the reason: the host never heard of this client.
    endReason.clear();
    HvsCounters::add(HVS_COUNTER_HANDSHAKES_FAILED);
    doDisconnect();
    doEndLink();
    changeState(Listening);
}

void HvServer::doDropConnection(int32_t code)
{
    doDropConnection(code, QByteArray());
}

// Drops an established connection and tells the host once. An empty `text` stands for the code's
// own wording: HVS_BRK_SILENCE gives "Connection lost (1)". Only HVS_BRK_DISCONNECTED counts as an
// ordinary end in the log.
void HvServer::doDropConnection(int32_t code, const QByteArray& text)
{
    noteEndReason(dropReason(code), code == HVS_BRK_DISCONNECTED);
    doLogEndReason();
    doDisconnect();
    // Must stay between doDisconnect and doEndLink: for some codes the text is the socket's error,
    // and socketErrorText returns nothing once the link has been moved away.
    const QByteArray reason = text.isEmpty() ? disconnectText(code) : text;
    doEndLink();
    changeState(Listening);
    doNotifyServerDisonnected(code, reason);
}

// Stops the three clocks, so that the ended connection's times cannot count against the next one.
// The link is moved rather than deleted, which destroys the one kept before it. Called without a
// link, it leaves the kept one in place.
void HvServer::doEndLink()
{
    connectingTimer.invalidate();
    sendTimer.invalidate();
    receiveTimer.invalidate();
    if (link) {
        endedLink = std::move(link);
    }
}

// This is the notice's text, apart from the longer end reason it also carries. A Stop has none,
// because the host asked for it itself.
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

// Closes the socket but leaves `link` in place, so its error text can still be read; the exits
// follow it with doEndLink.
void HvServer::doDisconnect()
{
    HV_LOG(INFO, "HvServer::doDisconnect") << "(disconnecting)";
    // After its end, the last connection's socket may still be closing.
    if (HvClientLink* last = lastLink()) {
        last->close();
    }
}

void HvServer::doNotifyServerConnected()
{
    const int32_t agreedVersion = handshake.agreedVersion();
    HV_LOG(INFO, "HvServer::doNotifyServerConnected") << "CONNECTED (user protocol: " << agreedVersion << ")";
    HvMsg notice;
    notice.makeLink(agreedVersion);
    incomingQueue.pushNotice(std::move(notice));
}

void HvServer::doNotifyServerDisonnected(int32_t code, const QByteArray& text)
{
    HV_LOG(INFO, "HvServer::doNotifyServerDisonnected") << "DISCONNECTED (" << code << ") \"" << text << "\"";
    HvsCounters::addLinkEnd(code);
    HvMsg notice;
    notice.makeBreak(code, text);
    // Takes the reason and leaves the member empty. Were it to stay, the first-note rule would
    // keep out the reason of the next connection.
    notice.setParamStr(kReasonParam, std::exchange(endReason, QByteArray()));
    incomingQueue.pushNotice(std::move(notice));
}

void HvServer::setQueueMonitor(HvQueueMonitor* monitor)
{
    incomingQueue.setMonitor(monitor);
}

// Reads the current link only, not the one that ended last, so it is empty after doEndLink.
QByteArray HvServer::socketErrorText() const
{
    return link ? link->socket->errorString().toUtf8() : QByteArray();
}

// ---- Socket events -------------------------------------------------------------------------
