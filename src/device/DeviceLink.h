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
    void WriteText(const QString& text);
    void ReadText(QString& out);
    bool Send(const QString& command);
    void SendAndDrain(const QString& command);
    void Receive(QString& out);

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
    std::unique_ptr<ISerialPort> m_port;
    IConnectNotifier* m_notifier = nullptr;
};
