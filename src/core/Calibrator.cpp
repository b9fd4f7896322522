/*
 * Runs a pump channel through a rising series of amplitudes and turns the flow read at each into a
 * fitted curve. Start checks the plan, takes the outputs and drives the first amplitude; after
 * that the run has no loop of its own and advances on two Instrument signals. OnSamples fills
 * m_readings, and OnRefresh judges them, records a step and calls Drive for the next amplitude or
 * Finish after the last. The size of m_steps doubles as the index of the amplitude being measured.
 * Once the outputs are taken, success, refusal and abort alike leave through End, which switches
 * off and releases.
 */
#include "core/Calibrator.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>

#include "board/DriverRanges.h"
#include "core/Instrument.h"
#include "settings/SteadyClock.h"

namespace {

// Above 1 it crowds the settings towards the low end; 1 would space them evenly.
constexpr double kSpacingPower = 1.5;

QString ChannelName(int channel) {
    return QStringLiteral("CH%1").arg(channel + 1);
}

// Takes a copy because nth_element reorders it. The list must not be empty, which the caller's
// minimum of three readings ensures. An even count gives the upper middle value: of 1, 2, 3, 4 it
// returns 3.
double Median(std::vector<double> values) {
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

}  // namespace

Calibrator::Calibrator(Instrument& core, const IClock* clock, QObject* parent)
    : QObject(parent), m_core(core), m_clock(clock) {
    if (m_clock == nullptr) {
        m_ownClock = std::make_unique<SteadyClock>();
        m_clock = m_ownClock.get();
    }
}

// Going through Abort switches the channel off and releases the outputs, so the core must still be
// alive here. Listeners get finished(false) during destruction.
Calibrator::~Calibrator() {
    if (m_running)
        Abort(QStringLiteral("The calibration was closed."));
}

bool Calibrator::Start(const CalibrationPlan& plan, QString* why) {
    auto refuse = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    // Checked before anything is touched, so a second Start leaves the current run as it is.
    if (m_running)
        return refuse(QStringLiteral("A calibration is running; wait for it or abort it."));
    CommandGate& gate = m_core.Gate();
    if (!m_core.Link().IsConnected())
        return refuse(QStringLiteral("No board is connected; connect one first."));
    const int ch = plan.channel;
    if (ch < 0 || ch >= kChannelCount)
        return refuse(QStringLiteral("Choose a channel from CH1 to CH6."));
    if (plan.points < CalibrationPlan::kMinPoints || plan.points > CalibrationPlan::kMaxPoints)
        return refuse(QStringLiteral("Choose from %1 to %2 drive settings.")
                          .arg(CalibrationPlan::kMinPoints)
                          .arg(CalibrationPlan::kMaxPoints));
    // The negated comparisons also refuse NaN, which a plain "<= 0" would let through.
    if (plan.settleWindowMs < 100 || plan.settleTimeoutMs < plan.settleWindowMs ||
        !(plan.settleTolerance > 0) || !(plan.settleFloor >= 0))
        return refuse(
            QStringLiteral("The settle window must be at least 100 ms and no longer "
                           "than the settle timeout, with a tolerance above 0."));
    // Indexed by driver number 1 to 4; entry 0 stays false.
    bool installed[5] = {};
    for (int d = 1; d <= 4; ++d)
        installed[d] = gate.Link().IsDriverInstalled(d);
    const ValueRange range = AmplitudeRangeFor(installed, ch);
    if (range.IsEmpty())
        return refuse(QStringLiteral("%1 has no pump driver on this board; choose another "
                                     "channel.")
                          .arg(ChannelName(ch)));
    // The user's limit caps the range; a plan asks within it.
    const int top = std::min(range.maximum, gate.Limits().maxAmplitude[ch]);
    // Zero or less in the plan means its bound is not set, and the end of the allowed range stands
    // in.
    const int lo = plan.minAmplitude > 0 ? plan.minAmplitude : range.minimum;
    const int hi = plan.maxAmplitude > 0 ? plan.maxAmplitude : top;
    // Settings are whole volts and all different, so 5 points need hi - lo of at least 4. This
    // also catches a user limit below the driver's minimum, where hi falls under lo.
    if (lo < range.minimum || hi > top || hi - lo < plan.points - 1)
        return refuse(QStringLiteral("The amplitudes must lie within %1..%2 V for %3 (its driver "
                                     "and your limit) and leave room for %4 settings.")
                          .arg(range.minimum)
                          .arg(top)
                          .arg(ChannelName(ch))
                          .arg(plan.points));
    if (!m_core.Link().IsStreamOn(SensorKind::LiquidFlow))
        return refuse(
            QStringLiteral("The flow sensor does not stream; switch its stream on "
                           "(a slot set to Liquid Flow) and try again."));
    // The channels that share its frequency are taken too: a frequency set
    // for them meanwhile would spoil the curve.
    const int group = FrequencyGroupOfChannel(ch);
    std::vector<Output> taken;
    // All or nothing: if one channel of the group is held by another sender, those already taken
    // are given back before refusing.
    for (int c = 0; c < kChannelCount; ++c) {
        if (FrequencyGroupOfChannel(c) != group)
            continue;
        const Output output = OutputOwners::ChannelOutput(c);
        if (!gate.TakeOutput(output, CommandSource::Calibration)) {
            const QString owner = SourceName(gate.OwnerOf(output));
            for (Output o : taken)
                gate.ReleaseOutput(o, CommandSource::Calibration);
            return refuse(
                QStringLiteral("%1 is driven by %2; stop that first.").arg(ChannelName(c), owner));
        }
        taken.push_back(output);
    }
    // Set only once the whole group is held; End releases exactly this list.
    m_outputs = taken;

    m_plan = plan;
    m_amplitudes.clear();
    // A piezo pump's flow rises steeply above its onset and flattens towards
    // full swing: the settings lie closer together low in the range, where
    // the curve bends, one volt apart at least.
    for (int i = 0; i < plan.points; ++i) {
        // With lo 50, hi 250 and 5 points the shares are 0, 0.125, 0.354, 0.650 and 1, giving 50,
        // 75, 121, 180 and 250 V.
        const double share = std::pow(double(i) / (plan.points - 1), kSpacingPower);
        int a = static_cast<int>(std::lround(lo + (hi - lo) * share));
        // Rounding in a narrow range can yield the same volt twice. The bump cannot push past hi,
        // because the span was checked to hold one volt per step.
        if (!m_amplitudes.empty())
            a = std::max(a, m_amplitudes.back() + 1);
        m_amplitudes.push_back(a);
    }
    m_steps.clear();
    m_curve.reset();
    m_error.clear();
    // An unset fluid counts as 0 here and in OnRefresh, so the two compare alike.
    m_fluid = m_core.State().Fluid().value_or(0);
    // Set before the first command: from here a refusal must go through End to release the
    // outputs, and finished(false) is emitted as well as false returned. The refusals above emit
    // nothing.
    m_running = true;

    if (plan.frequency > 0) {
        const Verdict v = gate.Submit({BoardCommand::Op::SetFrequency, group, plan.frequency},
                                      CommandSource::Calibration);
        if (!v.allowed) {
            End(false, v.text);
            return refuse(v.text);
        }
    }
    // Read after the optional SetFrequency, so it is the frequency the run really uses, also when
    // the plan names none.
    m_frequency = gate.SwitchOnFrequency(group);
    // The amplitude goes before the switch-on: for a stopped channel the gate only notes it and
    // sends it with ChannelOn, so the pump starts at the first setting. On refusal Drive has
    // already called End.
    if (!Drive(m_amplitudes.front())) {
        const QString text = m_error;
        return refuse(text);
    }
    const Verdict on =
        gate.Submit({BoardCommand::Op::ChannelOn, ch, 0}, CommandSource::Calibration);
    if (!on.allowed) {
        End(false, on.text);
        return refuse(on.text);
    }

    // Whatever takes the channel from the run ends it.
    m_watches.push_back(connect(&m_core, &Instrument::samplesTaken, this, &Calibrator::OnSamples));
    m_watches.push_back(connect(&m_core, &Instrument::refreshed, this, &Calibrator::OnRefresh));
    m_watches.push_back(connect(&gate, &CommandGate::channelsForcedOff, this,
                                [this](std::uint8_t channels, const QString& reason) {
                                    // One bit per channel, bit 0 for CH1; a switch-off of other
                                    // channels does not end the run.
                                    if (channels & (1u << m_plan.channel))
                                        Abort(QStringLiteral("%1 was switched off: %2")
                                                  .arg(ChannelName(m_plan.channel), reason));
                                }));
    m_watches.push_back(connect(
        &gate.Owners(), &OutputOwners::ownerChanged, this, [this](Output o, CommandSource owner) {
            if (owner != CommandSource::Calibration &&
                std::find(m_outputs.begin(), m_outputs.end(), o) != m_outputs.end())
                Abort(QStringLiteral("%1 was taken by %2.").arg(OutputName(o), SourceName(owner)));
        }));
    return true;
}

// Starts a step: old readings are dropped and the settle time restarts once the gate has accepted
// the amplitude. False means the run has already ended, so callers must not call End again.
bool Calibrator::Drive(int amplitude) {
    const Verdict v = m_core.Gate().Submit(
        {BoardCommand::Op::SetAmplitude, m_plan.channel, amplitude}, CommandSource::Calibration);
    if (!v.allowed) {
        End(false, v.text);
        return false;
    }
    m_readings.clear();
    m_stepStartNs = m_clock->SteadyNs();
    return true;
}

void Calibrator::OnSamples(const std::vector<LinkSample>& samples) {
    if (!m_running)
        return;
    for (const LinkSample& s : samples) {
        // Values that left the board before this setting went out say nothing of it.
        if (s.kind == SensorKind::LiquidFlow && s.monotonicNs >= m_stepStartNs &&
            std::isfinite(s.value))
            m_readings.push_back({s.monotonicNs, s.value});
    }
}

void Calibrator::OnRefresh() {
    if (!m_running)
        return;
    if (!m_core.Link().IsConnected()) {
        Abort(
            QStringLiteral("The board was lost; connect it again and repeat the "
                           "calibration."));
        return;
    }
    // A curve holds for one fluid: another one mid-run spoils it.
    if (m_core.State().Fluid().value_or(0) != m_fluid) {
        Abort(QStringLiteral("The fluid was changed during the calibration; run it again."));
        return;
    }
    const qint64 now = m_clock->SteadyNs();
    const qint64 windowNs = qint64(m_plan.settleWindowMs) * IClock::kNsPerMs;
    // Keeps only the last settle window, so early readings from the flow's rise drop out as time
    // passes.
    while (!m_readings.empty() && m_readings.front().ns < now - windowNs)
        m_readings.pop_front();
    const qint64 elapsed = now - m_stepStartNs;
    // Steadiness is judged over a full window, never on the first few readings of a step.
    if (elapsed < windowNs)
        return;
    std::vector<double> window;
    for (const Reading& r : m_readings)
        window.push_back(r.flow);
    const bool timedOut = elapsed >= qint64(m_plan.settleTimeoutMs) * IClock::kNsPerMs;
    constexpr std::size_t kMinReadings = 3;
    if (window.size() >= kMinReadings) {
        double sum = 0;
        for (double v : window)
            sum += v;
        const double mean = sum / double(window.size());
        // The tolerance is relative to the mean, with the floor taking over near zero flow. With
        // tolerance 0.05 and floor 2, a mean of 200 allows 10 either way, a mean of 10 allows 2.
        const double tolerance =
            std::max(m_plan.settleFloor, m_plan.settleTolerance * std::abs(mean));
        const bool settled = std::all_of(window.begin(), window.end(),
                                         [&](double v) { return std::abs(v - mean) <= tolerance; });
        if (!settled && !timedOut)
            return;
        const int amplitude = m_amplitudes[m_steps.size()];
        // When time runs out on an unsteady flow the step is still recorded, marked unsettled,
        // with the median, which single outliers move less than the mean.
        m_steps.push_back({{double(amplitude), settled ? mean : Median(window)}, settled});
        emit stepMeasured(int(m_steps.size()) - 1, int(m_amplitudes.size()));
        if (!m_running)
            return;  // a listener aborted
        if (m_steps.size() == m_amplitudes.size())
            Finish();
        else
            Drive(m_amplitudes[m_steps.size()]);
        return;
    }
    // Reached with fewer than three readings in the window; until the timeout the run just waits
    // for more.
    if (timedOut)
        Abort(QStringLiteral("No flow values came within %1 s; check that the flow sensor "
                             "streams and is in %2's line.")
                  .arg(m_plan.settleTimeoutMs / 1000.0)
                  .arg(ChannelName(m_plan.channel)));
}

void Calibrator::Finish() {
    std::vector<FlowPoint> points;
    for (const CalibrationStep& s : m_steps)
        points.push_back(s.point);
    QString why;
    // A failed fit ends the run as not ok, and the reason from Fit becomes m_error.
    m_curve = FlowCurve::Fit(points, &why);
    if (m_curve)
        m_curve->SetFrequencyHz(m_frequency);
    End(m_curve.has_value(), why);
}

void Calibrator::Abort(const QString& why) {
    // Makes a repeated or late call do nothing, so finished is not emitted twice for one run.
    if (!m_running)
        return;
    m_curve.reset();
    End(false, why);
}

void Calibrator::End(bool ok, const QString& why) {
    // Disconnected first, so the switch-off and releases below do not come back through the
    // watches as an Abort.
    for (const auto& c : m_watches)
        disconnect(c);
    m_watches.clear();
    m_running = false;
    m_error = ok ? QString() : why;
    CommandGate& gate = m_core.Gate();
    const Output output = OutputOwners::ChannelOutput(m_plan.channel);
    // Must precede the releases, as the gate refuses a sender that does not own the channel. If
    // another sender has it by now, it is left as it is.
    if (gate.OwnerOf(output) == CommandSource::Calibration && m_core.Link().IsConnected())
        gate.Submit({BoardCommand::Op::ChannelOff, m_plan.channel, 0}, CommandSource::Calibration);
    for (Output o : m_outputs)
        gate.ReleaseOutput(o, CommandSource::Calibration);
    m_outputs.clear();
    // Comes last, so listeners find the run over, the outputs free, and the curve or error in
    // place.
    emit finished(ok);
}
