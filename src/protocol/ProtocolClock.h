#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

// The runner's time: a monotonic clock in milliseconds that can wake its user
// once at a given time. Tests drive a virtual one, so a ten-second ramp runs
// in a moment; the program uses the steady clock below.
class IProtocolClock {
public:
    virtual ~IProtocolClock() = default;
    virtual qint64 NowMs() const = 0;
    // Calls wake once when NowMs() has reached atMs; replaces any earlier request.
    virtual void WakeAt(qint64 atMs, std::function<void()> wake) = 0;
    virtual void CancelWake() = 0;
};

// The steady clock with a precise single-shot timer on the caller's thread.
class SteadyProtocolClock : public IProtocolClock {
public:
    SteadyProtocolClock();
    qint64 NowMs() const override { return m_elapsed.elapsed(); }
    qint64 NowNs() const { return m_elapsed.nsecsElapsed(); }  // for timing figures
    void WakeAt(qint64 atMs, std::function<void()> wake) override;
    void CancelWake() override;

private:
    QElapsedTimer m_elapsed;
    QTimer m_timer;
    std::function<void()> m_wake;
};

// Time moves only when the test says so; wakes fire in order as it passes them.
class VirtualProtocolClock : public IProtocolClock {
public:
    qint64 NowMs() const override { return m_now; }
    void WakeAt(qint64 atMs, std::function<void()> wake) override;
    void CancelWake() override;

    // Moves time to t, firing each wake due on the way at its own time.
    void AdvanceTo(qint64 t);
    void AdvanceBy(qint64 ms) { AdvanceTo(m_now + ms); }
    // Every wake fires this much after its time, as a busy event loop does.
    void SetLateness(qint64 ms) { m_lateness = ms; }
    bool WakePending() const { return static_cast<bool>(m_wake); }
    qint64 WakeTime() const { return m_wakeAt; }

private:
    qint64 m_now = 0;
    qint64 m_wakeAt = 0;
    qint64 m_lateness = 0;
    std::function<void()> m_wake;
};
