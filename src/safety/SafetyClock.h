#pragma once

#include <QDateTime>
#include <QElapsedTimer>

// The gate's and the alarms' sense of time. Hold times and silence are
// measured on a monotonic clock; the wall clock only stamps records. Tests
// put their own clock in.
class ISafetyClock {
public:
    virtual ~ISafetyClock() = default;
    virtual qint64 MonotonicMs() const = 0;
    virtual QDateTime Now() const = 0;
};

class SystemSafetyClock : public ISafetyClock {
public:
    SystemSafetyClock() { m_timer.start(); }
    qint64 MonotonicMs() const override { return m_timer.elapsed(); }
    QDateTime Now() const override { return QDateTime::currentDateTime(); }

private:
    QElapsedTimer m_timer;
};
