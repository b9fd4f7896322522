#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <memory>

#include "DeviceTypes.h"
#include "ReplyParser.h"
#include "SerialPort.h"

Q_DECLARE_LOGGING_CATEGORY(lcSerial)

// Where the link tells the user that Connect failed. The GUI implements it with
// a message box; tests record the texts. The link itself shows nothing.
class IConnectNotifier {
public:
    virtual ~IConnectNotifier() = default;
    virtual void ShowConnectError(const QString& text) = 0;
};

// The one link to the board: serial channel, command set, reply parser and
// connection handshake. Synchronous, GUI thread only.
class CDeviceLink : public QObject, public DeviceState {
    Q_OBJECT
public:
    // Without a port object the link uses the real serial port.
    explicit CDeviceLink(std::unique_ptr<ISerialPort> port = nullptr, QObject* parent = nullptr);
    ~CDeviceLink() override;

    void SetNotifier(IConnectNotifier* notifier) { m_notifier = notifier; }

    // --- Serial channel ---
    QString portName;      // as shown in the port list; empty = no port
    QString lastPortName;  // remembered when the port was last closed

    bool OpenPort();
    void ClosePort();
    bool IsPortOpen() const;
    // Why the last OpenPort failed (None after a successful open).
    ISerialPort::OpenError LastOpenError() const { return m_lastOpenError; }
    // Command texts carry their own CR LF ("POFF\r\n"); one zero byte follows on the wire.
    void WriteText(const QString& text);
    void ReadText(QString& out);
    bool Send(const QString& command);
    void SendAndDrain(const QString& command);
    void Receive(QString& out);

    // A read waits this long for the next byte; silence this long ends ReadText.
    static constexpr int kQuietReadMs = 10;
    // One ReadText ends after this long or this many bytes even if the board
    // never pauses, so that a flooding board cannot hold the GUI thread.
    static constexpr int kReadTextMaxMs = 250;
    static constexpr int kReadTextMaxBytes = 8192;
    // Longest wait of SelectRegulation (types 1 to 4) for the board's answer.
    static constexpr int kSelectRegulationTimeoutMs = 5000;

    // --- Board command set ---
    ReplyStatus StreamOn(SensorKind kind);
    void StreamOff(SensorKind kind);
    bool IsStreamOn(SensorKind kind) const;
    void OpenValve(int valve);
    void CloseValve(int valve);
    void SetAmplitude(int channel, int amplitude);
    void SetFrequency(int group, int frequency);
    void ChannelOff(int channel);
    bool ToggleChannel(int channel);
    bool IsChannelOn(int channel) const;
    void SetShape(int group, int shape);
    void SetFluid(int fluid);
    ReplyStatus SelectRegulation(int type);
    void StartRegulation();
    void StopRegulation();
    void SetRegulationTarget(int target);
    void ToggleLed();

    bool channelOn[kChannelCount] = {};
    int amplitude[kChannelCount] = {250, 250, 250, 250, 250, 250};
    int frequency[kFrequencyGroupCount] = {100, 100, 100};
    bool streamOn[kSensorKindCount] = {};  // indexed by SensorKind; [0] unused
    int regulationMode = kFlowControlNone;

    // --- Reply parser ---
    void PollReplies();
    void ClearReplyStatus() { replyStatus = ReplyStatus::None; }
    ReplyStatus TakeReplyStatus();
    bool IsDriverInstalled(int driver) const;

    // --- Connection ---
    bool Connect();
    void Disconnect();

signals:
    // A failed read or write closed the port (the adapter was unplugged, say).
    // Carries the name the port had. Emitted once per loss.
    void portLost(const QString& portName);

private:
    void LosePort();
    void ShowConnectError(const QString& text);
    void SendAcknowledged(const QString& command);
    static int DrivenChannel(int regulationType);

    std::unique_ptr<ISerialPort> m_port;
    IConnectNotifier* m_notifier = nullptr;
    ISerialPort::OpenError m_lastOpenError = ISerialPort::OpenError::None;
};
