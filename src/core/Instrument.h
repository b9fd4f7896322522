#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "core/AlarmMonitor.h"
#include "core/BoardState.h"
#include "core/CalibrationWatch.h"
#include "core/CommandGate.h"
#include "core/DataLogger.h"
#include "core/DeviceLinkCommands.h"
#include "core/PortReturnWatch.h"
#include "link/DeviceLink.h"

class Calibrator;
class FlowLoops;
class ProtocolBinding;
class ProtocolRunner;
class SessionBinding;

// One board's core, without a widget: the device link and its thread, the
// command gate in front of it with owners and limits, the alarms, the watch
// for a lost port's return, its own refresh, the session record, the
// protocol runner and the data logs. The window, the program without one and
// the protocol run each make one and only attach to it; several can live in
// one process, each with its own board. QtCore only.
class Instrument : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 100;

    // Without a port object the link uses the real serial port. Loads the
    // safety limits, alarm rules and record settings from the settings, and
    // starts refreshing every kTickMs.
    explicit Instrument(std::unique_ptr<ISerialPort> port = nullptr, QObject* parent = nullptr);
    ~Instrument() override;

    CDeviceLink& Link() { return m_link; }
    const CDeviceLink& Link() const { return m_link; }
    CommandGate& Gate() { return m_gate; }
    AlarmMonitor& Alarms() { return m_alarms; }
    PortReturnWatch& ReturnWatch() { return m_returnWatch; }
    // What the board is known to do; only the core writes it.
    const BoardState& State() const { return m_state; }
    SessionBinding& Session() { return *m_session; }
    ProtocolBinding& Protocols() { return *m_protocols; }
    // The one runner of this board's protocols, recorded in its sessions.
    ProtocolRunner& Runner();
    // The log the user starts on the Data Logging page (a new file every
    // DataLogger::kUserLogRowsPerFile rows) and the one a script starts (one
    // file): two, so that neither ends or takes over the other's file.
    DataLogger& UserLog() { return m_userLog; }
    DataLogger& ScriptLog() { return m_scriptLog; }
    // The host's flow loops and flow setpoints of this board, made on first use.
    FlowLoops& Flow();
    bool HasFlow() const { return m_flow != nullptr; }

    // One refresh: the link's latest state, every value that arrived since
    // the last refresh to the alarms, then hold times and silent streams.
    // The core's own timer calls it; calling it in between does no harm.
    void Tick();

    // Connects the board on portName; every connect starts with all off. The
    // future is true once a board has identified itself.
    QFuture<bool> Connect(const QString& portName);
    // The port the board was connected on last, again (after the port has
    // been released for a while).
    QFuture<bool> ConnectAgain();
    // Everything off through the gate (recorded with why, and ending runs),
    // then the link's own switch-off and the port closed. The future ends
    // once the link has served it.
    QFuture<void> Disconnect(CommandSource source, const QString& why);

    // The one calibration run of this board (the wizard's and the
    // interface's), made on first use.
    Calibrator& Calibration();

    // What tells this board from others (link/PortNames' BoardIdentity), as
    // looked up off the GUI thread at the connect; empty without a port.
    QString BoardIdentity() const;
    // The identity whose own settings this board uses (BoardSettingsBackend):
    // the one identified last; empty before any board was.
    QString SettingsIdentity() const { return m_settingsIdentity; }

    // The name the user knows the board by ("left rig"); BoardRack gives it.
    QString Name() const { return m_name; }
    void SetName(const QString& name);

    // The streams to switch on again when a lost board is back. The window
    // gives its slots' kinds; without one, the streams that were on when the
    // board was lost.
    void SetStreamsToRestore(std::function<QList<SensorKind>()> streams);

signals:
    // The lost port is back as the same device; the instrument connects it
    // again by itself (reconnected tells how that went).
    void portReturned(const QString& portName);
    // After a return: the board answered (ok) and was identified, every output
    // was switched off and the streams asked for again; nothing is switched
    // on until the user does it. Not ok: no board answered on the port.
    void reconnected(const QString& portName, bool ok);
    // Every value that arrived since the last refresh, oldest first (for the
    // automation interface's notifications); after the alarms have seen them.
    void samplesTaken(const std::vector<LinkSample>& samples);
    // After each refresh, values or not: views show the new state now.
    void refreshed();
    // The identity of the board on the port is known (after a connect began);
    // its own limits and alarm rules, where it has saved some, are in force
    // from now on.
    void identified(const QString& identity);
    void nameChanged(const QString& name);

private:
    void OnPortLost(const QString& portName);
    void OnConnectingChanged(bool connecting);
    void OnConnected(const QString& portName);
    void Reconnect(const QString& portName);
    void CheckCalibration(const std::vector<LinkSample>& samples);
    void OnIdentityKnown(const QString& identity);

    BoardState m_state;
    CDeviceLink m_link;
    DeviceLinkCommands m_commands;
    CommandGate m_gate;
    AlarmMonitor m_alarms;
    CalibrationWatch m_calibrationWatch;
    PortReturnWatch m_returnWatch;
    DataLogger m_userLog{DataLogger::kUserLogRowsPerFile};
    DataLogger m_scriptLog;
    // After the link: they go first, the session ending and the runner
    // switching off what it drives while the link still serves.
    std::unique_ptr<ProtocolBinding> m_protocols;
    std::unique_ptr<SessionBinding> m_session;
    std::unique_ptr<FlowLoops> m_flow;
    QTimer m_tick;
    // Its USB serial number, where the system gives one; looked up off the
    // GUI thread at the connect, and again for a device that is back.
    QFuture<QString> m_portSerial;
    QFuture<QString> m_returnSerial;
    QFuture<QString> m_identity;
    QString m_portPath;  // the device of the board connected last
    QFutureWatcher<QString> m_identityWatch;
    QString m_settingsIdentity;
    QString m_name;
    bool m_connected = false;
    bool m_reconnecting = false;  // the connect under way is Reconnect's
    QList<SensorKind> m_streamsAtLoss;
    std::function<QList<SensorKind>()> m_streamsToRestore;
    // Last: a run still going ends (its channel off) while the link serves.
    std::unique_ptr<Calibrator> m_calibrator;
};
