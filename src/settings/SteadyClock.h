#pragma once

#include <QTimer>
#include <functional>

#include "settings/IClock.h"

// The system's steady clock, with a precise single-shot timer on the thread
// that made it.
class SteadyClock : public IClock {
public:
    SteadyClock();

    // The steady clock as every part of the program reads it.
    static qint64 NowNs();

    qint64 SteadyNs() const override { return NowNs(); }
    QDateTime Utc() const override { return QDateTime::currentDateTimeUtc(); }
    void WakeAt(qint64 atNs, std::function<void()> wake) override;
    void CancelWake() override;

private:
    void Arm();

    QTimer m_timer;
    qint64 m_wakeAtNs = 0;
    std::function<void()> m_wake;
};
