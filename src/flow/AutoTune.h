#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "flow/FlowLoop.h"

// One-click tuning by a step test: hold a drive until the value is steady,
// step the drive within the limits, record the answer until it is steady
// again, fit a first-order lag with dead time and derive P and I from it
// (internal-model rules with a closed-loop time no shorter than the dead time
// and a good part of the lag, so the loop does not overshoot). Driven by the
// paired sensor's samples like the loop itself; never longer than maxSeconds.
class AutoTune {
public:
    struct Settings {
        double minDrive = 1;     // V
        double maxDrive = 250;   // V
        double startDrive = 0;   // V held before the step
        double stepDrive = 0;    // V after it
        double maxSeconds = 60;  // the whole test
        double window = 1.0;     // s of samples compared for "steady"
    };
    enum class Phase { Baseline, Step, Done, Failed };

    // The plant as the step showed it: gain in units per volt.
    struct Fit {
        double gain = 0;
        double tau = 0;
        double deadTime = 0;
        double before = 0;  // steady value before and after the step
        double after = 0;
    };

    explicit AutoTune(const Settings& settings);

    // A sample at time t (s); returns the drive to hold now.
    double OnSample(double t, double measured);
    // Time passes without samples: fails once the test has run too long.
    void Poll(double t);
    Phase Progress() const { return m_phase; }
    bool Finished() const { return m_phase == Phase::Done || m_phase == Phase::Failed; }
    double Drive() const;
    double Elapsed() const;
    // Set once Done.
    std::optional<FlowLoopTuning> Result() const { return m_result; }
    std::optional<Fit> PlantFit() const { return m_fit; }
    QString Why() const { return m_why; }

    // The rules on their own, for a plant known otherwise.
    static FlowLoopTuning TuningFor(const Fit& fit);
    // The fit of a recorded step answer: samples (t, value) from the step at
    // stepTime on, the steady value before, the drive's change.
    static std::optional<Fit> FitStep(const std::vector<std::pair<double, double>>& samples,
                                      double stepTime, double before, double driveChange,
                                      QString* why);

private:
    struct Window {
        double mean = 0;
        double deviation = 0;
        int count = 0;
    };
    Window Over(double from, double to) const;
    bool Steady(double t, double since) const;
    void Finish(double t);
    void Fail(const QString& why);

    Settings m_settings;
    Phase m_phase = Phase::Baseline;
    double m_startT = -1;
    double m_stepT = -1;
    double m_before = 0;
    double m_noise = 0;
    std::vector<std::pair<double, double>> m_samples;
    std::optional<FlowLoopTuning> m_result;
    std::optional<Fit> m_fit;
    QString m_why;
};
