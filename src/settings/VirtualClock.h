#pragma once

#include <chrono>
#include <functional>

#include "settings/IClock.h"

// Time moves only when the test says so; a wake fires as time passes it, at
// its own time. The wall clock starts at a fixed UTC time and moves with it.
class VirtualClock : public IClock {
public:
    qint64 SteadyNs() const override { return m_now; }
    QDateTime Utc() const override { return m_utcStart.addMSecs(m_now / kNsPerMs); }
    void WakeAt(qint64 atNs, std::function<void()> wake) override;
    void CancelWake() override;

    // Moves time to t (never back), firing each wake due on the way at its own time.
    void AdvanceTo(std::chrono::nanoseconds t);
    void AdvanceBy(std::chrono::nanoseconds d) { AdvanceTo(std::chrono::nanoseconds(m_now) + d); }
    // The wall time at steady zero.
    void SetUtcStart(const QDateTime& utc) { m_utcStart = utc; }
    // Every wake fires this much after its time, as a busy event loop does.
    void SetLateness(std::chrono::nanoseconds d) { m_lateness = d.count(); }
    bool WakePending() const { return static_cast<bool>(m_wake); }
    qint64 WakeNs() const { return m_wakeAt; }

private:
    qint64 m_now = 0;
    qint64 m_wakeAt = 0;
    qint64 m_lateness = 0;
    QDateTime m_utcStart = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    std::function<void()> m_wake;
};
