#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// A port as the system shows it: the name in the port list, the device it
// opens and, for USB adapters where the system gives one, its serial number.
struct PortIdentity {
    QString name;
    QString devicePath;
    QString serialNumber;
};

// Lists the ports present now. The window gives one built on the device
// layer's port names; tests give their own.
using PortLister = std::function<QList<PortIdentity>()>;

// After a lost port: looks for the same port to come back (same device path
// and, when the lost one had a serial number, the same serial number), so
// the program can reconnect by itself. Another adapter on the same path is
// not the same board and is left alone.
class PortReturnWatch : public QObject {
    Q_OBJECT
public:
    // Often enough that a returned port is noticed well within 2 s.
    static constexpr int kPollMs = 500;

    explicit PortReturnWatch(PortLister lister, QObject* parent = nullptr);

    void Watch(const PortIdentity& lost);
    void Stop();
    bool IsWatching() const { return m_watching; }
    const PortIdentity& Lost() const { return m_lost; }

    // One look at the ports; the timer calls it while watching.
    void Poll();

signals:
    // Emitted once; the watch stops with it.
    void portReturned(const PortIdentity& port);

private:
    PortLister m_lister;
    PortIdentity m_lost;
    bool m_watching = false;
    QTimer m_timer;
};
