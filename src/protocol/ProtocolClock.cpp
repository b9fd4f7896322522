#include "ProtocolClock.h"

#include <algorithm>

SteadyProtocolClock::SteadyProtocolClock() {
    m_elapsed.start();
    m_timer.setSingleShot(true);
    // A coarse timer may fire 5% late: too much for step starts on the millisecond.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // The runner checks the time itself and asks again if woken a hair early.
        if (!m_wake)
            return;
        auto wake = std::move(m_wake);
        m_wake = nullptr;
        wake();
    });
}

void SteadyProtocolClock::WakeAt(qint64 atMs, std::function<void()> wake) {
    m_wake = std::move(wake);
    m_timer.start(static_cast<int>(std::clamp<qint64>(atMs - NowMs(), 0, 24 * 3600 * 1000)));
}

void SteadyProtocolClock::CancelWake() {
    m_timer.stop();
    m_wake = nullptr;
}

void VirtualProtocolClock::WakeAt(qint64 atMs, std::function<void()> wake) {
    m_wakeAt = std::max(atMs, m_now) + m_lateness;
    m_wake = std::move(wake);
}

void VirtualProtocolClock::CancelWake() {
    m_wake = nullptr;
}

void VirtualProtocolClock::AdvanceTo(qint64 t) {
    while (m_wake && m_wakeAt <= t) {
        m_now = m_wakeAt;
        auto wake = std::move(m_wake);
        m_wake = nullptr;
        wake();
    }
    m_now = std::max(m_now, t);
}
