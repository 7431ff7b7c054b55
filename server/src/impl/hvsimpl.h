#ifndef HVSIMPL_H
#define HVSIMPL_H

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

#include "halvo_server.h"
#include "hvmsg.h"
#include "hvsclientlink.h"
#include "hvsconfig.h"
#include "hvshandshake.h"
#include "hvsincomingqueue.h"
#include "hvslinebatch.h"
#include "hvsoutgoingids.h"
#include "hvspeersocket.h"
#include "hvwire.h"

class HvEventDispatcher;
class HvPublishedState;
class HvQueueMonitor;

// The server engine: the connection's state machine with its slots and exits, over the listener,
// the timers and the clocks. What lives as long as one connection is the client's link; the
// handshake, the incoming queue and the outgoing ids outlive connections. It lives on the
// bridge's worker thread and takes no lock: its state is touched only by the bridge's calls and
// by socket and timer signals of that thread.
class HvServer : public QObject
{
    Q_OBJECT
public:
    enum State : int32_t {
        Stopped = 0,
        Listening = 1,
        Connecting1 = 2,
        Connecting2 = 3,
        Connecting3 = 4,
        Connecting4 = 5,
        Connecting5 = 6,
        Connecting6 = 7,
        Connected = 8,
    };

    static constexpr int kSupervisionIntervalMs = 1000;
    static constexpr qint64 kHandshakeTimeoutMs = 5000;
    static constexpr qint64 kKeepAliveIntervalMs = 5000;
    static constexpr qint64 kReceiveTimeoutMs = 12000;
    // How long the destructor lets a closing connection finish writing what was accepted.
    static constexpr qint64 kStopFlushTimeoutMs = 5000;
    // How much of a client's line an end reason quotes.
    static constexpr int kReasonLineBytes = 200;
    // The BRK notice's STR parameter holding the end reason.
    static constexpr const char* kReasonParam = "reason";

    // Reads the configuration; throws HvConfigError when it is invalid.
    HvServer(const char* configFileName, QObject* parent);
    ~HvServer() override;

    int32_t start(int32_t version_count, const int32_t* version_array);
    void stop();
    bool getConnectionState(int32_t* version) const;
    int32_t inMsgCount() const;
    int32_t inMsgGetNext(HvMsg* msgin);
    int32_t outMsgSend(const HvMsg* msgout, int32_t* msgout_id);
    bool hasUndeliveredOutMsg() const;

    static const char* stateName(int32_t state);

    // Where the queue's size is published for hosts that wait for messages.
    void setQueueMonitor(HvQueueMonitor* monitor);
    // Where the state that hosts read without a hop is published; the current state at once.
    void setPublishedState(HvPublishedState* target);
    // Tells the receive loop that a host call waits for this thread: the loop then stops after
    // the message at hand, so that the call is not held up by a whole batch of lines.
    void setCallWaitingProbe(std::function<bool()> probe) { callWaiting = std::move(probe); }
    // After a host call: goes on with the lines that the loop left for it.
    void resumeReceiving();

    int32_t connectionState() const { return state; }
    // The port bound while listening or connected (the system's choice for port 0), else 0.
    int32_t listenPort() const { return server.isListening() ? server.serverPort() : 0; }
    // "ADDRESS port N" while listening, empty otherwise.
    QByteArray listeningAddress() const;
    // Why the last Start or send command failed: an HVS_ERR_* code (undefined after a success).
    int32_t lastCommandError() const { return commandError; }
    // The log's trace switch ("log/trace_messages"), which the log's settings give: those of the
    // first call of the process, not this server's configuration.
    void setTraceMessages(bool on) { traceMessages = on; }
    // Lets a test reach the id wrap-around without a billion sends.
    void setMsgIdCounter(int32_t value) { outgoingIds.setCounter(value); }

private slots:
    int32_t fsmOnCommand_Start(int32_t version_count, const int32_t* version_array);
    void fsmOnCommand_Stop();
    int32_t fsmOnCommand_OutMsgSend(const HvMsg* msgout, int32_t* msgout_id);
    void fsmOnEvent_ServerNewConnection();
    void fsmOnEvent_SocketBytesWritten();
    void fsmOnEvent_SocketReadyRead();
    void fsmOnEvent_SocketDisconnected();
    void fsmOnEvent_SocketError(QAbstractSocket::SocketError socketError);
    void fsmOnEvent_TimerTimeout();

    // Ends the slots for moc, which clang-tidy cannot see.
private: // NOLINT(readability-redundant-access-specifiers)
    // Outcomes of one line of the connected state; the negative ones are logged.
    enum ReceiveResult : int32_t {
        ReceiveTaken = 0,
        ReceiveNothing = 1,
        ReceiveInvalid = -1,
        ReceiveAckFailed = -3,
    };

    // Outcomes of writing one message.
    enum SendResult : int32_t {
        SendDone = 0,
        // Empty, or not of the agreed version: nothing written.
        SendSkipped = 1,
        SendFailed = -1,
    };

    void doGuardedReadyRead();
    bool shouldYieldToHostCall() const { return link && !link->drainingReceive && callWaiting && callWaiting(); }
    void doDrainYieldedReceive();
    void readConfiguration(const char* fileName);
    void changeState(State newState);
    void publishConnection() const;
    void publishDelivery() const;
    bool isConnecting() const { return state >= Connecting1 && state <= Connecting6; }
    void guardState();
    void doStopSteps();
    // Lets go of the connection that has ended: the next one starts with nothing of it.
    void doEndLink();
    // The current connection's link, else the last one's, whose socket may still be closing.
    HvClientLink* lastLink() const { return link ? link.get() : endedLink.get(); }

    // Connection acceptance and supervision.
    void doSettleCurrentSocket();
    void doRemovePendingConnections();
    void doAdmitPendingConnection();
    void doSuperviseConnected();
    void doDisconnect();
    // The two ways a connection ends on the server's side: a handshake given up (the host is
    // not told) and an established connection dropped (one notice with the cause's code).
    void doAbandonHandshake();
    void doDropConnection(int32_t code);
    void doDropConnection(int32_t code, const QByteArray& text);
    void doRetireLink();
    QByteArray disconnectText(int32_t code) const;
    void doNotifyServerConnected();
    // The spelling is the required name: the log labels its notice with it.
    void doNotifyServerDisonnected(int32_t code, const QByteArray& text);
    QByteArray socketErrorText() const;
    void doPostReadyReadIfBuffered();

    // Why the link ends, in words with the figures: noted where the end is decided (the first
    // note wins, so a later, vaguer one does not replace it), logged once by the exit, and
    // carried by the BRK notice. An ordinary end is logged as INFO, any other as WARNING.
    void noteEndReason(const QByteArray& reason, bool ordinary = false);
    void doLogEndReason();
    QByteArray dropReason(int32_t code) const;
    QByteArray readFailureReason() const;
    // What a client sent, as a reason shows it: escaped, its first kReasonLineBytes bytes.
    static QByteArray reasonLine(const QByteArray& line);

    // Line framing.
    bool isReadingState() const;
    bool hasLineToRead(int32_t* err);
    bool isOverLineLimit(qint64 length);
    void doRefuseLongLine();
    int32_t writeLineToSocket(const QByteArray& content, bool encode);
    QByteArray readLineFromSocket(int32_t* err, bool decode, qint64* lineBytes = nullptr);
    HvMsg readMsgFromSocket(int32_t* err, qint64* lineBytes = nullptr);

    // Handshake.
    bool doAwaitFirstLine();
    // Reads the lines of `exchange` until one is judged; its answer leads to `answered`.
    void doHandshakeExchange(HvHandshake::Exchange exchange, State answered);
    void doAnswerHandshake(const QByteArray& answer, State answered);
    void doConnectingError(int32_t code);

    // Receiving and sending.
    void doReadyRead();
    void doAfterReadPass();
    void doOnReadFailure();
    void doOnEndOfStream();
    void doCloseEndedStream();
    void doReceiveMessages();
    void doLogWaiting();
    void doReceiveBufferedMessages();
    void doFlushSocket();
    void doFlushSocketIfStale();
    void doFlushSocketBeforeIdle();
    void doCheckServerMsgIsReceived(int32_t* result);
    bool nextLineOverfillsQueue();
    bool answersAnEndedConnection(const HvMsg* msg) const;
    void doPauseReadingForOutput();
    void doResumeReadingIfDrained();
    void doOutMsgSend(const HvMsg* msg, int32_t* msgout_id, int32_t* result);

    State state = Stopped;
    QString configFileName;
    QHostAddress hostAddress;
    quint16 port = 0;
    // supportedVersions, handshakeRequest and agreedVersion.
    HvHandshake handshake;
    HvTcpServer server;
    // The client's connection (the socket among what it owns), from its admission to its end.
    std::unique_ptr<HvClientLink> link;
    // The connection that ended last, kept until the next client is admitted: its socket may
    // still write what was accepted, its reports still reach the slots (which find no link), and
    // a caller up the stack may still hold it.
    std::unique_ptr<HvClientLink> endedLink;
    QTimer supervisionTimer;
    QElapsedTimer connectingTimer;
    QElapsedTimer receiveTimer;
    QElapsedTimer sendTimer;
    HvIncomingQueue incomingQueue;
    // Numbers the admitted connections, so that an answer cannot reach a client that did not ask.
    uint32_t connectionSerial = 0;
    // The ids of the host's messages and the client's ACKs of them, across connections.
    HvOutgoingIds outgoingIds;
    // Null until the bridge gives one (the engine's own tests run without).
    HvPublishedState* published = nullptr;
    // The thread's dispatcher when it is ours, whose wait can be bounded: an ACK is then held
    // for the host's answer as the thread falls idle. Null under any other dispatcher.
    HvEventDispatcher* idleDispatcher = nullptr;

    // Null when the connection is plain.
    std::shared_ptr<const HvTlsContext> tls;
    qint64 maxLineSize = HvServerConfig::kDefaultMaxLineSize;
    qint64 maxUnsentBytes = HvServerConfig::kDefaultMaxUnsentBytes;
    // The (i), (o) and socket-event lines.
    bool traceMessages = true;
    std::function<bool()> callWaiting;
    int32_t commandError = 0;
    // Why listening failed, for the line after the Start command's trace.
    QString listenErrorText;
    // The current link's end reason, until its exit has logged it and its notice has taken it.
    QByteArray endReason;
    bool endReasonOrdinary = false;
    // Incoming lines of the current read pass that held no message, not yet logged.
    int waitingCount = 0;
};

#endif
