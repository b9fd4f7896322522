/*
 * Keeps one pending wake and fires it when simulated time reaches it.
 */
#include "settings/VirtualClock.h"

#include <algorithm>

void VirtualClock::WakeAt(qint64 atNs, std::function<void()> wake) {
    m_wakeAt = std::max(atNs, m_now) + m_lateness;
    m_wake = std::move(wake);
}

void VirtualClock::CancelWake() {
    m_wake = nullptr;
}

void VirtualClock::AdvanceTo(std::chrono::nanoseconds t) {
    while (m_wake && m_wakeAt <= t.count()) {
        m_now = m_wakeAt;
        // Taken out before the call, so the callback can set a next wake, which this loop also
        // fires if due.
        auto wake = std::move(m_wake);
        m_wake = nullptr;
        wake();
    }
    m_now = std::max(m_now, static_cast<qint64>(t.count()));
}
