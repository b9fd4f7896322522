#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "board/BoardCommand.h"
#include "flow/CalibrationPlan.h"
#include "flow/FlowCurve.h"
#include "link/LinkWorker.h"

class Instrument;
class IClock;

struct CalibrationStep {
    FlowPoint point;       // the amplitude and the steady flow, µl/min
    bool settled = false;  // false: the settle time ran out
};

// Measures a channel's flow curve through the gate as its own sender: takes
// the channel (and those sharing its frequency), steps its amplitude across the range at one
// frequency, waits at each for the flow sensor to settle and records the steady flow, then switches
// the channel off, gives it back and fits the curve. Ends early (channel off and given back) on
// Abort, a lost board, the channel switched off by the safety functions or taken by someone else.
class Calibrator : public QObject {
    Q_OBJECT
public:
    // The core and the clock must outlive it; no clock: the system's.
    explicit Calibrator(Instrument& core, const IClock* clock = nullptr, QObject* parent = nullptr);
    ~Calibrator() override;

    // False, with why, when the run cannot start (no board, no driver on the
    // channel, no flow stream, the channel driven by another sender, ...).
    bool Start(const CalibrationPlan& plan, QString* why);
    void Abort(const QString& why);
    bool IsRunning() const { return m_running; }

    const CalibrationPlan& Plan() const { return m_plan; }
    // The drive settings of the run, lowest first: closer together low in
    // the range, where a pump's curve bends.
    const std::vector<int>& Amplitudes() const { return m_amplitudes; }
    const std::vector<CalibrationStep>& Steps() const { return m_steps; }
    // After a run that ended well.
    const std::optional<FlowCurve>& Curve() const { return m_curve; }
    // Why the last run ended without a curve; empty after one that ended well.
    const QString& Error() const { return m_error; }
    int Fluid() const { return m_fluid; }  // the board's fluid during the run
    int FrequencyHz() const { return m_frequency; }

signals:
    void stepMeasured(int index, int count);
    void finished(bool ok);

private:
    void OnSamples(const std::vector<LinkSample>& samples);
    void OnRefresh();
    bool Drive(int amplitude);
    void Finish();
    void End(bool ok, const QString& why);

    Instrument& m_core;
    const IClock* m_clock;
    std::unique_ptr<IClock> m_ownClock;
    CalibrationPlan m_plan;
    std::vector<int> m_amplitudes;
    std::vector<CalibrationStep> m_steps;
    std::optional<FlowCurve> m_curve;
    QString m_error;
    int m_fluid = 0;
    int m_frequency = 0;
    bool m_running = false;
    qint64 m_stepStartNs = 0;
    struct Reading {
        qint64 ns;
        double flow;
    };
    std::deque<Reading> m_readings;  // of the current step
    std::vector<Output> m_outputs;   // taken for the run
    std::vector<QMetaObject::Connection> m_watches;
};
