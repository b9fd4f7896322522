#include "settings/SteadyClock.h"

#include <algorithm>
#include <chrono>

SteadyClock::SteadyClock() {
    m_timer.setSingleShot(true);
    // A coarse timer may fire 5% late: too much for step starts on the millisecond.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (!m_wake)
            return;
        // The timer counts whole milliseconds and may fire a hair early:
        // wait out the rest rather than wake before the time.
        if (NowNs() < m_wakeAtNs) {
            Arm();
            return;
        }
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
    m_wakeAtNs = atNs;
    Arm();
}

void SteadyClock::Arm() {
    const qint64 inMs = (m_wakeAtNs - NowNs()) / kNsPerMs;
    m_timer.start(static_cast<int>(std::clamp<qint64>(inMs, 0, 24 * 3600 * 1000)));
}

void SteadyClock::CancelWake() {
    m_timer.stop();
    m_wake = nullptr;
}
