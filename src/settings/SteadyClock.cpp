#include "SteadyClock.h"

#include <algorithm>
#include <chrono>

SteadyClock::SteadyClock() {
    m_timer.setSingleShot(true);
    // A coarse timer may fire 5% late: too much for step starts on the millisecond.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // The user checks the time itself and asks again if woken a hair early.
        if (!m_wake)
            return;
        auto wake = std::move(m_wake);
        m_wake = nullptr;
        wake();
    });
}

qint64 SteadyClock::NowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::WakeAt(qint64 atNs, std::function<void()> wake) {
    m_wake = std::move(wake);
    // Rounded up, so the wake never comes before its time.
    const qint64 inMs = (atNs - NowNs() + kNsPerMs - 1) / kNsPerMs;
    m_timer.start(static_cast<int>(std::clamp<qint64>(inMs, 0, 24 * 3600 * 1000)));
}

void SteadyClock::CancelWake() {
    m_timer.stop();
    m_wake = nullptr;
}
