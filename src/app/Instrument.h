#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "AlarmMonitor.h"
#include "BoardState.h"
#include "CommandGate.h"
#include "DeviceLink.h"
#include "DeviceLinkCommands.h"
#include "PortReturnWatch.h"

// The program's core without its window: the device link, the command gate
// in front of it, the alarms and the watch for a lost port's return. The
// window (or a headless timer) calls Tick on every refresh. QtCore only.
class Instrument : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 100;

    // Without a port object the link uses the real serial port. Loads the
    // safety limits and alarm rules from the settings.
    explicit Instrument(std::unique_ptr<ISerialPort> port = nullptr, QObject* parent = nullptr);
    ~Instrument() override;

    CDeviceLink& Link() { return m_link; }
    CommandGate& Gate() { return m_gate; }
    AlarmMonitor& Alarms() { return m_alarms; }
    PortReturnWatch& ReturnWatch() { return m_returnWatch; }
    // What the board is known to do; only the core writes it.
    const BoardState& State() const { return m_state; }

    // One refresh: the link's latest state, every value that arrived since
    // the last refresh to the alarms, then hold times and silent streams.
    void Tick();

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

private:
    void OnPortLost(const QString& portName);
    void OnConnectingChanged(bool connecting);
    void OnConnected(const QString& portName);
    void Reconnect(const QString& portName);

    BoardState m_state;
    CDeviceLink m_link;
    DeviceLinkCommands m_commands;
    CommandGate m_gate;
    AlarmMonitor m_alarms;
    PortReturnWatch m_returnWatch;
    // Its USB serial number, where the system gives one; looked up off the
    // GUI thread at the connect, and again for a device that is back.
    QFuture<QString> m_portSerial;
    QFuture<QString> m_returnSerial;
    QString m_portPath;  // the device of the board connected last
    bool m_connected = false;
    bool m_reconnecting = false;  // the connect under way is Reconnect's
    QList<SensorKind> m_streamsAtLoss;
    std::function<QList<SensorKind>()> m_streamsToRestore;
};
