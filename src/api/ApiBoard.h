#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "api/ApiPortList.h"
#include "api/IApiBoard.h"
#include "board/BoardCommand.h"
#include "core/BoardState.h"
#include "core/DataLogger.h"
#include "protocol/ProtocolFile.h"
#include "settings/SteadyClock.h"

Q_DECLARE_LOGGING_CATEGORY(lcApiBoard)

class AlarmMonitor;
class CDeviceLink;
class CommandGate;
class Instrument;
class ProtocolBinding;
class ProtocolRunner;
struct CommandRecord;
struct LinkSample;
struct SafetyAlarm;

// The automation interface's view of the real program (the core the window or
// the headless program runs): the link's snapshot and flags, the gate's
// history, the alarms, logging with the data log writer, and protocol runs on
// the instrument's one runner (the window's Protocol page shows them too).
class ApiBoard : public IApiBoard {
    Q_OBJECT

public:
    // The core must outlive the view; the core's Tick brings the values.
    explicit ApiBoard(Instrument& core, QObject* parent = nullptr);
    ~ApiBoard() override;

    QString Name() const override;
    QString Identity() const override;
    ApiBoardState State() const override;
    // The ports connect looks for the board on.
    QStringList ListPorts() const { return m_ports->Names(); }
    void Connect(const QString& port, Done done) override;
    Verdict Disconnect() override;
    Verdict SetFlow(int channel, double flow, bool closedLoop, const QString& sourceName) override;
    void RunProtocol(const QString& fileName, const QJsonObject& protocol, Done done) override;
    Verdict HoldProtocol() override;
    Verdict ResumeProtocol() override;
    Verdict AbortProtocol() override;
    Verdict StartLogging(const QString& fileName, int seconds) override;
    Verdict StopLogging() override;
    Verdict AcknowledgeAlarm(const QString& alarm) override;
    quint64 AllOffCount() const override { return m_allOffs; }
    void Calibrate(const CalibrationPlan& plan, bool save, CalibrateDone done) override;

    Instrument& Core() const { return m_core; }

    // Where StartLogging writes; made when logging first starts.
    void SetLogFolder(const QString& folder) { m_logFolder = folder; }
    QString LogFolder() const { return m_logFolder; }
    // Where runProtocol's file names are looked up.
    void SetProtocolFolder(const QString& folder) { m_protocolFolder = folder; }
    QString ProtocolFolder() const { return m_protocolFolder; }
    // The clock of "values" stamps (the link stamps arrivals on the same) and
    // of its own port list; it must outlive this; nullptr: the steady clock.
    // Tests inject one.
    void SetClock(const IClock* clock) {
        m_clock = clock ? clock : &m_steadyClock;
        m_ownPorts.SetClock(clock);
    }
    // The program's one port list, shared by every board's view; it must
    // outlive this. Without one, the view keeps its own.
    void SetPortList(const ApiPortList* ports) { m_ports = ports ? ports : &m_ownPorts; }

private:
    void OnSamples(const std::vector<LinkSample>& samples);
    void OnCommandRecorded(const CommandRecord& record);
    void OnAlarmRaised(const SafetyAlarm& alarm);
    void OnAlarmsChanged();
    void WriteLogRow();
    void EndLogging(const QString& why);
    void WatchRunner();
    void TellProtocol(const QString& state, const QString& event, QJsonObject details);
    Verdict CanRunProtocol() const;
    Verdict StartProtocol(const QString& fileName, ProtocolFile::LoadResult loaded,
                          quint64 allOffsAtCall);
    // An answer that waits for the board: refuse is called with a refusal if
    // the view goes first; whoever answers takes it out (empty once taken).
    std::shared_ptr<Done> Waiting(Done refuse);

    Instrument& m_core;  // for the calibration and the flow loops, made on first use
    CDeviceLink& m_link;
    CommandGate& m_gate;
    const BoardState& m_board;
    AlarmMonitor& m_alarms;
    ProtocolBinding& m_protocols;
    ProtocolRunner& m_runner;
    QString m_protocolFolder;
    quint64 m_allOffs = 0;
    ApiPortList m_ownPorts;
    const ApiPortList* m_ports = &m_ownPorts;
    std::vector<std::shared_ptr<Done>> m_waiting;
    SteadyClock m_steadyClock;
    const IClock* m_clock = &m_steadyClock;
    QHash<int, QString> m_activeAlarms;  // by alarm id: the name sent in AlarmChanged

    QString m_logFolder;
    DataLogger& m_log;  // the core's script log: one file, however long the log runs
    QTimer m_logTimer;
    SensorKind m_logKinds[DataLogger::kSlotCount] = {};
    int m_logRowsLeft = 0;  // -1: until stopped
};
