#pragma once

#include <QDateTime>
#include <QtGlobal>
#include <functional>

// The program's one sense of time. Durations (hold times, silence, step
// starts, rate limits) are measured on the steady clock, in nanoseconds since
// a start shared by the whole machine, the one the link stamps values with; a
// wall clock set forward or back moves none of them. The wall clock only
// stamps records, in UTC. Tests put a virtual clock in, so a ten-second ramp
// runs in a moment and a test never waits for a real minute.
class IClock {
public:
    static constexpr qint64 kNsPerMs = 1'000'000;

    virtual ~IClock() = default;

    virtual qint64 SteadyNs() const = 0;
    virtual QDateTime Utc() const = 0;
    // Calls wake once, on the caller's thread, when SteadyNs() has reached
    // atNs; replaces any earlier request.
    virtual void WakeAt(qint64 atNs, std::function<void()> wake) = 0;
    virtual void CancelWake() = 0;

    qint64 SteadyMs() const { return SteadyNs() / kNsPerMs; }
    // The same count in seconds, for those who report it so (the interface's
    // notifications).
    double SteadySeconds() const { return static_cast<double>(SteadyNs()) / 1e9; }
    // The wall time at which the steady clock read steadyNs.
    QDateTime UtcAt(qint64 steadyNs) const {
        return Utc().addMSecs(-(SteadyNs() - steadyNs) / kNsPerMs);
    }
};
