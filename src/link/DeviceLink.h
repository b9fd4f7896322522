#pragma once

#include <QFuture>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/DeviceTypes.h"
#include "board/ReplyParser.h"
#include "link/IConnectNotifier.h"
#include "link/LinkWorker.h"
#include "link/SerialPort.h"

Q_DECLARE_LOGGING_CATEGORY(lcSerial)

// The one link to the board, as the GUI thread sees it. Every operation puts
// its command on the queue of the link's thread (CLinkWorker), which owns the
// port, and returns at once; results that the caller needs come back as
// futures whose continuations run on the GUI thread. The program's copy of the
// streams' flags change when an operation is called; the parsed state
// (DeviceState) is the snapshot that the link's thread published at the last
// PollReplies. The outputs are not kept here: the core knows what the board
// was told (BoardState).
class CDeviceLink : public QObject, public DeviceState {
    Q_OBJECT
public:
    // Without a port object the link uses the real serial port.
    explicit CDeviceLink(std::unique_ptr<ISerialPort> port = nullptr, QObject* parent = nullptr);
    // Serves what is still queued (the switch-off of Disconnect, say), then stops the thread.
    ~CDeviceLink() override;

    void SetNotifier(IConnectNotifier* notifier) { m_notifier = notifier; }

    // --- Serial channel ---
    QString portName;      // as shown in the port list; empty = no port
    QString lastPortName;  // remembered when the port was last closed

    // Closes the port (after what is queued before) and forgets its name.
    void ClosePort();
    // As of the last snapshot.
    bool IsPortOpen() const { return m_snapshot.portOpen; }
    // A board answered Connect on portName and has not been lost or disconnected since.
    // The port list's drop-down (ClosePort, then the same name again) keeps it.
    bool IsConnected() const { return m_connected && !portName.isEmpty(); }
    bool IsConnecting() const { return m_connecting > 0; }
    // Why the last failed Connect could not open the port.
    ISerialPort::OpenError LastOpenError() const { return m_lastOpenError; }
    // Queues a raw command text (with its CR LF); a zero byte follows on the wire.
    // False when the queue was full and the command was dropped.
    bool Send(const QString& command);

    // Senders that can wait (a protocol run) send only while fewer than this
    // many jobs wait, so the queue follows the board's pace and a switch-off
    // never waits behind a long backlog.
    static constexpr std::size_t kSenderWindow = 64;
    bool HasRoom() const;
    // Board commands that the full queue refused since the last call; each
    // was also warned about. Switch-offs and All off are never among them.
    int TakeDroppedCommands();

    // An acknowledged command waits this long for the board's status, on the link's thread.
    static constexpr int kAckTimeoutMs = 200;
    // Connect waits this long for the identification and again for the driver report.
    static constexpr int kConnectStepTimeoutMs = 200;
    // Longest wait of SelectRegulation (types 1 to 4) for the board's answer.
    static constexpr int kSelectRegulationTimeoutMs = 5000;

    // --- Board command set ---
    QFuture<ReplyStatus> StreamOn(SensorKind kind);
    void StreamOff(SensorKind kind);
    // On, or asked for and not (yet) refused: a second slot of the kind sends
    // nothing more, and switching it off meanwhile is decided on the link's
    // thread once the board has answered.
    bool IsStreamOn(SensorKind kind) const;
    // Each output command goes on the wire as it is asked for (within the
    // installed drivers' ranges, once known); what the board already has is
    // the core's to know, not the link's. True when the link queued it.
    bool OpenValve(int valve);
    bool CloseValve(int valve);
    // The board runs the channel at this amplitude; a stopped channel starts.
    bool SetAmplitude(int channel, int amplitude);
    bool SetFrequency(int group, int frequency);
    // The group's frequency first, when given, then the amplitude that
    // switches the channel on.
    bool SwitchOn(int channel, int amplitude, std::optional<int> groupFrequency);
    bool ChannelOff(int channel);
    // Every pump channel off, the regulation stopped and the valves moved to
    // these positions, in this order, as one switch-off.
    bool AllOff(bool valve1Open, bool valve2Open);
    bool SetShape(int group, int shape);
    bool SetFluid(int fluid);
    // The board's answer: it switched over unless RegulationRefused says otherwise.
    QFuture<ReplyStatus> SelectRegulation(int type);
    bool StartRegulation();
    bool StopRegulation();
    bool SetRegulationTarget(int target);
    bool ToggleLed();

    bool streamOn[kSensorKindCount] = {};  // indexed by SensorKind; [0] unused

    // --- Reply parser ---
    // Takes the state that the link's thread published last. Never waits. A
    // named port that is closed (ClosePort, the port list's drop-down) is asked
    // to open again, as a poll opened it on demand.
    void PollReplies();
    const LinkSnapshot& Snapshot() const { return m_snapshot; }
    // The values that arrived since the last call, each with its arrival time.
    std::vector<LinkSample> TakeSamples();
    bool IsDriverInstalled(int driver) const;

    // --- Connection ---
    // Opens portName, identifies the board and asks for its drivers, all on the
    // link's thread. A failure is reported to the notifier after the port has
    // been closed; the future says whether a board answered.
    QFuture<bool> Connect();
    // Switches the streams off, all pumps off (POFF) and closes the port, in this order.
    QFuture<void> Disconnect();

    // Blocks until everything queued so far has been served, then takes the
    // snapshot. For tests and the end of the program, never for the window.
    bool WaitIdle(int timeoutMs = 10000);

signals:
    // A failed read or write closed the port (the adapter was unplugged, say).
    // Carries the name the port had. Emitted once per loss.
    void portLost(const QString& portName);
    // Connect started or ended.
    void connectingChanged(bool connecting);
    // Disconnect ended the connection to an identified board (not emitted for a loss).
    void disconnected(const QString& portName);
    // Connect found a board on portName; emitted before the caller's future
    // resolves, so what the core sends on it goes out ahead of the caller's commands.
    void connected(const QString& portName);

private:
    struct ConnectResult {
        bool ok = false;
        QString error;
        ISerialPort::OpenError openError = ISerialPort::OpenError::None;
    };
    void Post(LinkJob job);
    // Queues a job meant for the current port and epoch (see
    // CLinkWorker::Target); false when the queue refused it. A switch-off's
    // key names what it sends.
    bool PostTargeted(std::function<void(CLinkWorker&)> body, LinkLane lane = LinkLane::Ordinary,
                      const QString& key = {});
    // PostTargeted for a board command: a refusal counts as dropped.
    bool PostCommand(std::function<void(CLinkWorker&)> body, LinkLane lane = LinkLane::Ordinary,
                     const QString& key = {});
    // A command text that stops an output: it takes the switch-off lane.
    bool SendSwitchOff(const QString& command);
    // onAnswer, if given, runs on the link's thread with the board's answer.
    QFuture<ReplyStatus> SendAcknowledged(const QString& command, int timeoutMs,
                                          std::function<void(ReplyStatus)> onAnswer = {});
    void OnWorkerPortLost(const QString& name);

    std::unique_ptr<CLinkWorker> m_worker;
    IConnectNotifier* m_notifier = nullptr;
    LinkSnapshot m_snapshot;
    ISerialPort::OpenError m_lastOpenError = ISerialPort::OpenError::None;
    bool m_connected = false;
    int m_droppedCommands = 0;
    int m_connecting = 0;
    // Counts connects and disconnects, so that an answer to an older epoch
    // does not change the flags of a newer one.
    quint64 m_epoch = 0;
    // Counts each kind's switchings, so that a late StreamOn answer does not
    // undo a later StreamOff or StreamOn.
    quint64 m_streamPick[kSensorKindCount] = {};
    // A StreamOn of the kind is queued and its answer has not come back yet.
    bool m_onPending[kSensorKindCount] = {};
    // Whether the board refused (or left unanswered) the kind's last StreamOn,
    // as the link's thread saw it; read and written by jobs only.
    std::shared_ptr<std::array<bool, kSensorKindCount>> m_streamRefused =
        std::make_shared<std::array<bool, kSensorKindCount>>();
};
