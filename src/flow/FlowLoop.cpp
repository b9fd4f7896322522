#include "flow/FlowLoop.h"

#include <algorithm>
#include <cmath>
#include <utility>

FlowLoop::FlowLoop(FeedForward feedForward) : m_feedForward(std::move(feedForward)) {}

void FlowLoop::SetFeedForward(FeedForward feedForward) {
    m_feedForward = std::move(feedForward);
}

void FlowLoop::SetTuning(const FlowLoopTuning& tuning) {
    m_tuning = tuning;
    m_tuning.kp = std::max(0.0, tuning.kp);
    m_tuning.ki = std::max(0.0, tuning.ki);
    m_tuning.plantTau = std::max(0.0, tuning.plantTau);
    m_tuning.deadTime = std::max(0.0, tuning.deadTime);
}

void FlowLoop::SetSettings(const Settings& settings) {
    m_settings = settings;
    m_settings.maxDrive = std::max(settings.minDrive, settings.maxDrive);
    m_output = std::clamp(m_output, m_settings.minDrive, m_settings.maxDrive);
}

void FlowLoop::SetSpeedUp(double factor) {
    m_speedUp = std::max(1.0, factor);
}

double FlowLoop::FeedForwardFor(double value) const {
    if (!m_feedForward)
        return 0;
    return std::clamp(m_feedForward(value), m_settings.minDrive, m_settings.maxDrive);
}

void FlowLoop::Start(double t, double currentDrive, std::optional<double> measured) {
    m_lastT = t;
    m_lastSampleT = t;
    m_measured = measured.value_or(0);
    m_reference = m_measured;
    m_output = std::clamp(currentDrive, m_settings.minDrive, m_settings.maxDrive);
    // What the curve misses at this point, so the first sample brings no jump.
    if (!m_feedForward)
        m_integral = m_output;
    else
        m_integral = measured ? m_output - FeedForwardFor(*measured) : 0;
    m_history.clear();
    m_history.emplace_back(t, m_reference);
    m_steadySince = -1;
    m_bubbleSince = -1;
    m_noise = 0;
    m_stale = false;
}

void FlowLoop::SetSetpoint(double setpoint) {
    m_setpoint = setpoint;
}

double FlowLoop::DelayedReference(double t) const {
    const double at = t - m_tuning.deadTime;
    // The newest entry not after the delayed time; the oldest if all are later.
    double value = m_history.front().second;
    for (const auto& [time, reference] : m_history) {
        if (time > at)
            break;
        value = reference;
    }
    return value;
}

bool FlowLoop::DetectBubble(double t, double measured, double reference, Event& event) {
    const double band = std::max(m_settings.settleBand * std::abs(reference), 4 * m_noise);
    const double dip = std::max(m_settings.bubbleDip * std::abs(reference), 4 * m_noise);
    if (m_bubbleSince >= 0) {
        if (measured >= reference - dip / 2) {
            m_bubbleSince = -1;
            m_steadySince = t;
            event = Event::BubbleEnded;
            return false;
        }
        if (t - m_bubbleSince > m_settings.bubbleLength) {
            // Too long for a bubble: the flow really fell, and the loop answers it.
            m_bubbleSince = -1;
            m_steadySince = -1;
            event = Event::DipTooLong;
            return false;
        }
        return true;
    }
    const bool atSetpoint =
        std::abs(m_setpoint - m_reference) <= m_settings.settleBand * std::abs(m_setpoint);
    if (atSetpoint && m_steadySince >= 0 && t - m_steadySince >= m_settings.steadyFor &&
        measured < reference - dip) {
        m_bubbleSince = t;
        event = Event::BubbleStarted;
        return true;
    }
    if (atSetpoint && std::abs(measured - reference) <= band) {
        if (m_steadySince < 0)
            m_steadySince = t;
        const double e = measured - reference;
        m_noise = std::sqrt(0.95 * m_noise * m_noise + 0.05 * e * e);
    } else {
        m_steadySince = -1;
    }
    return false;
}

FlowLoop::Event FlowLoop::OnSample(double t, double measured) {
    Event event = Event::None;
    m_measured = measured;
    if (m_lastT < 0)
        Start(t, m_output, measured);
    // A gap (a stale stream) counts as no longer than the wait that declared it.
    const double dt = std::clamp(t - m_lastT, 0.0, m_settings.staleAfter);
    m_lastT = t;
    m_lastSampleT = t;
    if (m_stale) {
        m_stale = false;
        event = Event::StaleEnded;
    }

    const double tauRef = m_tuning.plantTau / m_speedUp;
    const double before = m_reference;
    if (tauRef > 0 && dt > 0)
        m_reference += (m_setpoint - m_reference) * (1 - std::exp(-dt / tauRef));
    else if (tauRef <= 0)
        m_reference = m_setpoint;
    m_history.emplace_back(t, m_reference);
    while (m_history.size() > 2 && m_history[1].first <= t - m_tuning.deadTime)
        m_history.pop_front();

    // The plant lags by plantTau: asking for the reference plus its lag makes it
    // follow the reference (with speed-up 1 that is the setpoint itself).
    const double slope = dt > 0 ? (m_reference - before) / dt : 0;
    const double ff = FeedForwardFor(m_reference + m_tuning.plantTau * slope);
    const double reference = DelayedReference(t);
    const double error = reference - measured;

    if (Event bubble = Event::None; DetectBubble(t, measured, reference, bubble)) {
        return event != Event::None ? event : bubble;  // output and integrator hold
    } else if (bubble != Event::None && event == Event::None) {
        event = bubble;
    }

    const double lo = m_settings.minDrive;
    const double hi = m_settings.maxDrive;
    const double step = m_settings.rateLimit * dt;
    const double proportional = m_tuning.kp * error;
    const double wanted = ff + proportional + m_integral;
    const double reachable =
        std::clamp(wanted, std::max(lo, m_output - step), std::min(hi, m_output + step));
    // Conditional integration: not while the output is held at a limit (range
    // or rate) in the direction the error pushes, and not while the reference
    // still moves: a plant a little faster or slower than its model would
    // leave a debt there that the integrator pays back as overshoot.
    const bool heldHigh = wanted >= reachable + 1e-9 && error > 0;
    const bool heldLow = wanted <= reachable - 1e-9 && error < 0;
    const bool arrived =
        std::abs(m_setpoint - reference) <= m_settings.settleBand * std::abs(m_setpoint);
    if (!heldHigh && !heldLow && arrived)
        m_integral += m_tuning.ki * error * dt;
    // At a range limit the plant cannot follow the reference: it starts again
    // from where the plant is, so a setpoint back in range is not chased from
    // a value it never had.
    if ((heldHigh && reachable >= hi) || (heldLow && reachable <= lo)) {
        m_reference = measured;
        m_history.clear();
        m_history.emplace_back(t, m_reference);
    }
    // Back-calculation: the integral alone never asks beyond the limits, so the
    // output comes back at once when the setpoint is reachable again.
    if (m_feedForward)
        m_integral = std::clamp(m_integral, lo - ff, hi - ff);
    else
        m_integral = std::clamp(m_integral, lo, hi);
    m_output = std::clamp(ff + proportional + m_integral, std::max(lo, m_output - step),
                          std::min(hi, m_output + step));
    return event;
}

FlowLoop::Event FlowLoop::Poll(double t) {
    if (m_stale || m_lastSampleT < 0 || t - m_lastSampleT <= m_settings.staleAfter)
        return Event::None;
    m_stale = true;
    m_bubbleSince = -1;
    m_steadySince = -1;
    return Event::StaleStarted;
}
