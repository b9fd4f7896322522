/*
 * Polls the port list after a loss, reports the first match with the lost port and stops.
 */
#include "core/PortReturnWatch.h"

PortReturnWatch::PortReturnWatch(PortLister lister, QObject* parent)
    : QObject(parent), m_lister(std::move(lister)) {
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &PortReturnWatch::Poll);
}

void PortReturnWatch::Watch(const PortIdentity& lost) {
    m_lost = lost;
    // An empty path could identify no port, so nothing is watched.
    m_watching = !lost.devicePath.isEmpty();
    if (m_watching)
        m_timer.start();
    else
        m_timer.stop();
}

void PortReturnWatch::Stop() {
    m_watching = false;
    m_timer.stop();
}

void PortReturnWatch::Poll() {
    if (!m_watching || !m_lister)
        return;
    for (const PortIdentity& port : m_lister()) {
        if (port.devicePath != m_lost.devicePath)
            continue;
        if (!m_lost.serialNumber.isEmpty() && port.serialNumber != m_lost.serialNumber)
            continue;
        // Stopped before the signal, so a slot that calls Watch again keeps its new watch.
        Stop();
        emit portReturned(port);
        return;
    }
}
