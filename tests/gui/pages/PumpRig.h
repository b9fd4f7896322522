#pragma once

// A board for the pump pages: the simulated board behind a real device link
// and the command gate in front of it, as the main window has them, in a
// private runtime folder, and the settings in a private config folder.

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "board/DeviceTypes.h"
#include "core/CommandGate.h"
#include "core/DeviceLinkCommands.h"
#include "link/DeviceLink.h"
#include "support/AwaitFuture.h"
#include "support/TestEnvironment.h"

// Call first thing in initTestCase: QSettings and the ports folder read these once.
inline void ClearStoredSettings() {
    QSettings store(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde"));
    store.clear();
    store.sync();
}

class CPumpRig {
public:
    explicit CPumpRig(const QString& drivers = QStringLiteral("4AT")) : sim(Options(drivers)) {
        // As the core keeps it: a connect, a disconnect or a loss leaves
        // nothing known of the board.
        QObject::connect(&link, &CDeviceLink::connectingChanged, &state, [this](bool connecting) {
            if (connecting)
                state.Forget();
        });
        QObject::connect(&link, &CDeviceLink::disconnected, &state, &BoardState::Forget);
        QObject::connect(&link, &CDeviceLink::portLost, &state, &BoardState::Forget);
    }
    ~CPumpRig() { sim.Stop(); }

    // Starts the board and connects the link to it as the port panel does.
    bool Connect() {
        if (!sim.Start())
            return false;
        link.portName = QStringLiteral("SIM1");
        const QFuture<bool> connected = link.Connect();
        if (!AwaitFuture(connected) || !connected.result())
            return false;
        sim.ClearReceived();
        return true;
    }

    // What the main window does after connecting: every page hears of every
    // installed driver, in driver order.
    template <typename... Pages>
    void AnnounceDrivers(Pages&... pages) {
        for (int driver = kDriverAltis4; driver <= kDriverTovan; ++driver) {
            if (link.IsDriverInstalled(driver))
                (pages.OnDriverInstalled(driver), ...);
        }
    }

    // One pass of the main window's one-second loop.
    template <typename ControlPage>
    void RunUpdateLoop(ControlPage& page) {
        page.SendValues();
    }

    // Everything the board received since the last call. A marker command
    // goes last, so what was written before it has surely arrived.
    QStringList Flush() {
        link.ToggleLed();
        if (!sim.WaitForReceived(QStringLiteral("LEDTOGGLE"), 10000))
            return {"<board silent>"};
        QStringList received = sim.Received();
        received.removeLast();
        sim.ClearReceived();
        return received;
    }

    CSimBoard sim;
    CDeviceLink link;
    DeviceLinkCommands commands{link};
    BoardState state;
    CommandGate gate{commands, state};

private:
    static SimOptions Options(const QString& drivers) {
        SimOptions options;
        options.drivers = drivers;
        options.streamPeriodMs = 1000;
        return options;
    }
};
