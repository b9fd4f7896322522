/*
 * Runs a step test on a flow channel and turns the answer into controller gains. The constructor
 * puts both drives inside the limits. OnSample then stores each sample, waits for a steady value,
 * switches to the step drive and waits again. Finish hands the samples taken after the step to
 * FitStep, and TuningFor computes the gains from that fit. The caller applies the drive OnSample
 * returns and calls Poll so that a silent sensor also ends the test. Done and Failed are final.
 */
#include "flow/AutoTune.h"

#include <algorithm>
#include <cmath>

namespace {

// Before the step the value may drift for at most this part of the test.
constexpr double kBaselineShare = 1.0 / 3.0;
// Samples averaged either side of each point before the crossings are read.
constexpr int kSmoothing = 2;

}  // namespace

AutoTune::AutoTune(const Settings& settings) : m_settings(settings) {
    // The upper limit is raised to the lower one first, because std::clamp needs ordered bounds.
    // Drives less than 1 V apart fail the test before any sample: limits of 100 and 100.5 V turn a
    // start of 0 and a step of 250 into 100 and 100.5.
    m_settings.maxDrive = std::max(settings.minDrive, settings.maxDrive);
    m_settings.startDrive =
        std::clamp(settings.startDrive, m_settings.minDrive, m_settings.maxDrive);
    m_settings.stepDrive = std::clamp(settings.stepDrive, m_settings.minDrive, m_settings.maxDrive);
    if (std::abs(m_settings.stepDrive - m_settings.startDrive) < 1)
        Fail(
            QStringLiteral("The limits leave no room for a step; widen the channel's amplitude "
                           "limit and tune again."));
}

double AutoTune::Drive() const {
    return m_phase == Phase::Baseline || m_phase == Phase::Failed ? m_settings.startDrive
                                                                  : m_settings.stepDrive;
}

double AutoTune::Elapsed() const {
    if (m_startT < 0 || m_samples.empty())
        return 0;
    return m_samples.back().first - m_startT;
}

AutoTune::Window AutoTune::Over(double from, double to) const {
    Window w;
    double sum = 0;
    double squares = 0;
    for (const auto& [t, v] : m_samples) {
        // The interval excludes from and includes to, so two adjoining windows never count the
        // same sample twice.
        if (t <= from || t > to)
            continue;
        sum += v;
        squares += v * v;
        ++w.count;
    }
    if (w.count > 0) {
        w.mean = sum / w.count;
        // Rounding can push the variance of equal values slightly below zero, and the root would
        // then be NaN.
        w.deviation = std::sqrt(std::max(0.0, squares / w.count - w.mean * w.mean));
    }
    return w;
}

bool AutoTune::Steady(double t, double since) const {
    const double w = m_settings.window;
    if (t - since < 2 * w)
        return false;
    const Window last = Over(t - w, t);
    const Window before = Over(t - 2 * w, t - w);
    if (last.count < 3 || before.count < 3)
        return false;
    // The means of two windows agree within their noise and a small part of the value.
    const double noise = std::max(last.deviation, before.deviation);
    // With a mean of 20, a deviation of 0.5 and 9 samples the limit is max(0.2, 0.5), so the means
    // may differ by 0.5.
    const double allowed =
        std::max(0.01 * std::abs(last.mean), 3 * noise / std::sqrt(double(last.count)));
    return std::abs(last.mean - before.mean) <= allowed;
}

double AutoTune::OnSample(double t, double measured) {
    if (Finished())
        return Drive();
    // A negative start marks a test that has not begun, so sample times must not be negative.
    if (m_startT < 0)
        m_startT = t;
    m_samples.emplace_back(t, measured);
    const double elapsed = t - m_startT;
    if (m_phase == Phase::Baseline) {
        // A value that keeps drifting is stepped anyway after a third of the time, 20 s of 60,
        // which leaves the rest for the answer.
        if (Steady(t, m_startT) || elapsed >= kBaselineShare * m_settings.maxSeconds) {
            const Window last = Over(t - m_settings.window, t);
            m_before = last.mean;
            m_noise = last.deviation;
            m_stepT = t;
            m_phase = Phase::Step;
        }
        return Drive();
    }
    if (Steady(t, m_stepT)) {
        Finish(t);
    } else if (elapsed >= m_settings.maxSeconds) {
        Fail(QStringLiteral("The flow did not settle within %1 s of the step; check the sensor "
                            "pairing and the fluid line, then tune again.")
                 .arg(m_settings.maxSeconds));
    }
    return Drive();
}

void AutoTune::Poll(double t) {
    if (Finished() || m_startT < 0)
        return;
    if (t - m_startT > m_settings.maxSeconds)
        Fail(
            QStringLiteral("The paired sensor sent no values during the test; switch its stream "
                           "on and tune again."));
}

void AutoTune::Finish(double /*t*/) {
    std::vector<std::pair<double, double>> answer;
    for (const auto& sample : m_samples) {
        // The sample at m_stepT itself was still measured under the start drive, so it is left
        // out.
        if (sample.first > m_stepT)
            answer.push_back(sample);
    }
    QString why;
    m_fit = FitStep(answer, m_stepT, m_before, m_settings.stepDrive - m_settings.startDrive, &why);
    if (!m_fit) {
        Fail(why);
        return;
    }
    m_result = TuningFor(*m_fit);
    m_phase = Phase::Done;
}

void AutoTune::Fail(const QString& why) {
    m_phase = Phase::Failed;
    m_why = why;
}

std::optional<AutoTune::Fit> AutoTune::FitStep(
    const std::vector<std::pair<double, double>>& samples, double stepTime, double before,
    double driveChange, QString* why) {
    const auto fail = [why](const QString& text) {
        if (why != nullptr)
            *why = text;
        return std::nullopt;
    };
    const int n = static_cast<int>(samples.size());
    if (n < 6 || driveChange == 0)
        return fail(
            QStringLiteral("Too few values after the step; use a faster stream and tune "
                           "again."));
    // Centred averages: less noise, no lag.
    std::vector<double> smooth(n);
    for (int i = 0; i < n; ++i) {
        const int from = std::max(0, i - kSmoothing);
        const int to = std::min(n - 1, i + kSmoothing);
        double sum = 0;
        for (int j = from; j <= to; ++j)
            sum += samples[j].second;
        smooth[i] = sum / (to - from + 1);
    }
    const int tail = std::max(3, n / 5);
    double after = 0;
    double squares = 0;
    for (int i = n - tail; i < n; ++i) {
        after += samples[i].second;
        squares += samples[i].second * samples[i].second;
    }
    after /= tail;
    const double noise = std::sqrt(std::max(0.0, squares / tail - after * after));
    const double change = after - before;
    // The change must exceed three times the noise and have the sign of the drive's change, so the
    // gain below is positive.
    if (std::abs(change) <= 3 * noise || change / driveChange <= 0)
        return fail(
            QStringLiteral("The value did not follow the drive's step; check which sensor "
                           "the channel is paired with, then tune again."));
    // The times the answer crosses 28.3 % and 63.2 % of its change.
    const auto crossing = [&](double part) -> double {
        const double level = before + part * change;
        for (int i = 0; i < n; ++i) {
            const bool past = change > 0 ? smooth[i] >= level : smooth[i] <= level;
            if (!past)
                continue;
            if (i == 0)
                return samples[0].first - stepTime;
            const double a = smooth[i - 1];
            const double b = smooth[i];
            const double share = b != a ? (level - a) / (b - a) : 1.0;
            return samples[i - 1].first + share * (samples[i].first - samples[i - 1].first) -
                   stepTime;
        }
        return -1;
    };
    const double t28 = crossing(0.283);
    const double t63 = crossing(0.632);
    if (t28 < 0 || t63 < 0)
        return fail(
            QStringLiteral("The answer to the step was too noisy to read; tune again at "
                           "a larger flow."));
    Fit fit;
    fit.before = before;
    fit.after = after;
    fit.gain = change / driveChange;
    // A first-order lag reaches 28.3 % a third of tau after the dead time and 63.2 % one tau after
    // it, so the crossings lie two thirds of tau apart. Crossings at 0.9 s and 1.5 s give a tau of
    // 0.9 s and a dead time of 0.6 s. The floor keeps tau above zero when both coincide.
    fit.tau = std::max(1.5 * (t63 - t28), 1e-3);
    fit.deadTime = std::max(0.0, t63 - fit.tau);
    return fit;
}

FlowLoopTuning AutoTune::TuningFor(const Fit& fit) {
    // Internal-model rules for a first-order lag with dead time; a closed-loop
    // time of at least the dead time and 40 % of the lag keeps it from overshooting.
    const double closed = std::max(fit.deadTime, 0.4 * fit.tau);
    FlowLoopTuning tuning;
    // The gain must not be zero, which FitStep ensures for its own fits. A gain of 0.5, a tau of
    // 0.9 s and a dead time of 0.6 s make closed 0.6 s, kp 1.5, ti 0.9 s and ki about 1.67.
    tuning.kp = fit.tau / (std::abs(fit.gain) * (closed + fit.deadTime));
    const double ti = std::min(fit.tau, 4 * (closed + fit.deadTime));
    tuning.ki = tuning.kp / std::max(ti, 1e-3);
    tuning.plantTau = fit.tau;
    tuning.deadTime = fit.deadTime;
    return tuning;
}
