#pragma once

// The core against the simulated board on SIM1, refreshed as the window
// refreshes it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include "core/Instrument.h"

inline bool ConnectTo(Instrument& instrument) {
    instrument.Link().portName = QStringLiteral("SIM1");
    QFuture<bool> connected = instrument.Link().Connect();
    instrument.Link().WaitIdle();
    QCoreApplication::processEvents();
    return connected.isFinished() && connected.result() && instrument.Link().IsConnected();
}

// Refreshes until the condition holds or the time is up.
template <typename Condition>
bool TickUntil(Instrument& instrument, Condition done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        instrument.Tick();
        if (done())
            return true;
        QTest::qWait(Instrument::kTickMs);
    }
    return false;
}
