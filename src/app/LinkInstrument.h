#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QTimer>
#include <functional>
#include <memory>

#include "DataLogWriter.h"
#include "IInstrument.h"
#include "LinkCommands.h"

Q_DECLARE_LOGGING_CATEGORY(lcInstrument)

class AlarmMonitor;
class CDeviceLink;
class CommandGate;
struct CommandRecord;
struct SafetyAlarm;

// The gate's way to the link with a memory of what the link itself does not
// keep (shapes, valves, fluid, regulation target and running): every command
// the gate lets through, from any sender, passes here.
class TrackingLinkCommands : public ILinkCommands {
public:
    explicit TrackingLinkCommands(ILinkCommands& inner) : m_inner(inner) {}

    void ToggleChannel(int channel) override { m_inner.ToggleChannel(channel); }
    void ChannelOff(int channel) override { m_inner.ChannelOff(channel); }
    void SetAmplitude(int channel, int amplitude) override {
        m_inner.SetAmplitude(channel, amplitude);
    }
    void SetFrequency(int group, int frequency) override { m_inner.SetFrequency(group, frequency); }
    void SetShape(int group, int shape) override;
    void OpenValve(int valve) override;
    void CloseValve(int valve) override;
    void SetFluid(int fluid) override;
    QFuture<ReplyStatus> StreamOn(SensorKind kind) override { return m_inner.StreamOn(kind); }
    void StreamOff(SensorKind kind) override { m_inner.StreamOff(kind); }
    QFuture<ReplyStatus> SelectRegulation(int type) override;
    void SetRegulationTarget(int target) override;
    void StartRegulation() override;
    void StopRegulation() override;
    void ToggleLed() override { m_inner.ToggleLed(); }

    bool IsBoardConnected() const override { return m_inner.IsBoardConnected(); }
    bool IsDriverInstalled(int driver) const override { return m_inner.IsDriverInstalled(driver); }
    bool IsChannelOn(int channel) const override { return m_inner.IsChannelOn(channel); }
    bool IsStreamOn(SensorKind kind) const override { return m_inner.IsStreamOn(kind); }
    int Amplitude(int channel) const override { return m_inner.Amplitude(channel); }
    int Frequency(int group) const override { return m_inner.Frequency(group); }

    // The board forgets its outputs when it is switched off or disconnected.
    void Forget();

    int shape[2] = {};
    bool valveOpen[2] = {};
    int fluid = 0;
    int regulationTarget = 0;
    bool regulationRunning = false;

private:
    ILinkCommands& m_inner;
};

// The automation interface's view of the real program: the link's snapshot
// and flags, the gate's history, the alarms, logging with the data log
// writer. Protocols are not part of this build and are refused.
class LinkInstrument : public IInstrument {
    Q_OBJECT

public:
    // All must outlive the instrument.
    LinkInstrument(CDeviceLink& link, CommandGate& gate, TrackingLinkCommands& tracked,
                   AlarmMonitor& alarms, QObject* parent = nullptr);
    ~LinkInstrument() override;

    InstrumentState State() const override;
    QStringList ListPorts() const override;
    void Connect(const QString& port, Done done) override;
    Verdict Disconnect() override;
    Verdict RunProtocol(const QString& fileName, const QJsonObject& protocol) override;
    Verdict HoldProtocol() override;
    Verdict ResumeProtocol() override;
    Verdict AbortProtocol() override;
    Verdict StartLogging(const QString& fileName, int seconds) override;
    Verdict StopLogging() override;

    // The refresh: takes the link's snapshot and the values that arrived,
    // feeds the alarms and tells the listeners. The program calls it every 100 ms.
    void Tick();

    // Where StartLogging writes; made when logging first starts.
    void SetLogFolder(const QString& folder) { m_logFolder = folder; }
    QString LogFolder() const { return m_logFolder; }
    // Monotonic clock in ns (the link's arrival times use the same); tests inject one.
    void SetClock(std::function<qint64()> nowNs) { m_nowNs = std::move(nowNs); }

private:
    void OnCommandRecorded(const CommandRecord& record);
    void OnAlarmRaised(const SafetyAlarm& alarm);
    void OnAlarmsChanged();
    void WriteLogRow();
    void EndLogging(const QString& why);

    CDeviceLink& m_link;
    CommandGate& m_gate;
    TrackingLinkCommands& m_tracked;
    AlarmMonitor& m_alarms;
    std::function<qint64()> m_nowNs;
    QHash<int, QString> m_activeAlarms;  // by alarm id: the name sent in AlarmChanged

    QString m_logFolder;
    CDataLogWriter m_log;
    QTimer m_logTimer;
    SensorKind m_logKinds[CDataLogWriter::kSlotCount] = {};
    int m_logRow = 0;
    int m_logRowsLeft = 0;  // -1: until stopped
};
