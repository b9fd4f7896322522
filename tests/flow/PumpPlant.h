#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <utility>

// A piezo pump channel as the loop sees it through the board: the drive goes
// out only at the core's refresh, in whole volts, and only when it changed;
// the flow saturates with the drive, falls with the fluid's viscosity, lags,
// waits out a dead time and carries noise. Virtual time, so a test runs a
// minute of it in milliseconds.
class PumpPlant {
public:
    double maxFlow = 3000;    // µl/min of water at a drive far beyond saturation
    double saturation = 150;  // V of the saturation's knee
    double viscosity = 1;     // relative to water
    double tau = 1.0;         // s
    double deadTime = 0.05;   // s
    double noise = 0.003;     // relative deviation of each reading
    double samplePeriod = 0.01;
    double refreshPeriod = 0.1;

    // The steady flow of a drive.
    double Steady(double drive) const {
        return maxFlow / viscosity * (1 - std::exp(-std::max(0.0, drive) / saturation));
    }
    // The drive for a steady flow in a fluid of the given viscosity (the curve).
    double DriveFor(double flow, double curveViscosity) const {
        const double share = std::clamp(flow * curveViscosity / maxFlow, 0.0, 0.999);
        return -saturation * std::log(1 - share);
    }

    void SetDrive(double drive) {
        m_sent = drive;
        m_pending.emplace_back(m_t + deadTime, drive);
    }
    double Sent() const { return m_sent; }
    double Time() const { return m_t; }
    double Flow() const { return m_flow; }
    void Settle(double drive) {
        m_sent = m_drive = drive;
        m_flow = Steady(drive);
        m_pending.clear();
    }
    // A dip of the flow for a while from now on (a bubble passing).
    void Dip(double share, double seconds) {
        m_dipShare = share;
        m_dipUntil = m_t + seconds;
    }

    // One sample period further; returns the reading at the new time.
    double Advance() {
        m_t += samplePeriod;
        while (!m_pending.empty() && m_pending.front().first <= m_t) {
            m_drive = m_pending.front().second;
            m_pending.pop_front();
        }
        m_flow += (Steady(m_drive) - m_flow) * (1 - std::exp(-samplePeriod / tau));
        const double dip = m_t < m_dipUntil ? 1 - m_dipShare : 1;
        return m_flow * dip * (1 + noise * m_gauss(m_random));
    }

    // Whether a refresh of the core falls in this sample period.
    bool Refresh() const {
        const double k = std::round(m_t / refreshPeriod);
        return std::abs(m_t - k * refreshPeriod) < samplePeriod / 2;
    }

private:
    double m_t = 0;
    double m_flow = 0;
    double m_drive = 0;
    double m_sent = -1;
    double m_dipShare = 0;
    double m_dipUntil = -1;
    std::deque<std::pair<double, double>> m_pending;
    std::mt19937 m_random{26};
    std::normal_distribution<double> m_gauss{0.0, 1.0};
};
