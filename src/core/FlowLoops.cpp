/*
 * Runs a closed flow or pressure loop, or the step test that finds its gains, on the pump
 * channels. SetFlow and StartAutoTune check the channel, take its output from the gate and switch
 * it on. OnSamples then feeds the paired sensor's values to the loop or test, and Send passes the
 * resulting drive to the gate as an amplitude, while Poll notices streams that have gone silent.
 * Stop, OnForcedOff and OnOwnerChanged end the work, differing in whether the channel must still
 * be switched off and its output released.
 */
#include "core/FlowLoops.h"

#include <algorithm>
#include <cmath>

#include "board/DriverRanges.h"
#include "board/Quantities.h"
#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "link/LinkCommands.h"
#include "link/LinkWorker.h"
#include "settings/SteadyClock.h"

namespace {

using Op = BoardCommand::Op;

const QString kLoopName = QStringLiteral("flow loop");

bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

QString ChannelName(int c) {
    return QStringLiteral("CH%1").arg(c + 1);
}

// Before a step test: a loop that has seen nothing of the plant gains little
// per volt and lets the curve do most.
FlowLoopTuning FirstTuning(const FlowCurve& curve, double setpoint) {
    // The gains come from the curve's slope around the setpoint, in volts per unit of flow. At a
    // flow of 200 the span is 10; if the curve asks for 95 V at 190 and 105 V at 210, perFlow is
    // 10 / 20 = 0.5, so kp is 0.25 and ki 0.5. Near zero flow the span stays at 1, which keeps the
    // divisor away from zero.
    const double flow = std::clamp(setpoint, curve.MinFlow(), curve.MaxFlow());
    const double span = std::max(1.0, 0.05 * std::abs(flow));
    const double perFlow =
        std::abs(curve.DriveFor(flow + span) - curve.DriveFor(flow - span)) / (2 * span);
    FlowLoopTuning tuning;
    tuning.kp = 0.5 * perFlow;
    tuning.ki = 1.0 * perFlow;
    tuning.plantTau = 0.5;
    tuning.deadTime = 0.15;
    return tuning;
}

}  // namespace

// What one pump channel has and does. At most one of loop and tune is set: a tuning replaces the
// loop and, when it succeeds, may hand back to a new one. Pairing, curve and tuning outlast both.
struct FlowLoops::Channel {
    SensorKind pairing = SensorKind::None;
    std::optional<FlowCurve> curve;
    std::optional<FlowLoopTuning> tuning;  // none until tuned or set
    std::unique_ptr<FlowLoop> loop;
    std::unique_ptr<AutoTune> tune;
    double resumeAt = 0;  // the setpoint a tuning goes back to, 0: none
    // In whole volts; -1 means nothing was sent, and then Send lets the next drive out however
    // small the change.
    int sent = -1;        // the amplitude the loop sent last
};

FlowLoops::FlowLoops(CommandGate& gate, AlarmMonitor& alarms, const IClock* clock, QObject* parent)
    : QObject(parent), m_gate(gate), m_alarms(alarms), m_clock(clock) {
    if (m_clock == nullptr) {
        m_ownClock = std::make_unique<SteadyClock>();
        m_clock = m_ownClock.get();
    }
    for (auto& channel : m_channels)
        channel = std::make_unique<Channel>();
    // A starting guess in seconds for each stream's period, until OnSamples has measured real
    // gaps.
    m_period.fill(0.1);
    connect(&m_gate, &CommandGate::channelsForcedOff, this, &FlowLoops::OnForcedOff);
    connect(&m_gate.Owners(), &OutputOwners::ownerChanged, this, &FlowLoops::OnOwnerChanged);
    // Running loops get new limits at once, so their output is not computed for a range that the
    // gate would refuse.
    connect(&m_gate, &CommandGate::limitsChanged, this, [this] {
        for (int c = 0; c < kChannelCount; ++c) {
            if (m_channels[c]->loop)
                m_channels[c]->loop->SetSettings(LimitsFor(c));
        }
    });
}

FlowLoops::~FlowLoops() {
    m_stopping = true;  // the core is going: its all-off covers the channels
}

// In seconds. A loop gets Now() from SetFlow and Poll but sample stamps from OnSamples, so this
// clock must count from the same origin as LinkSample's monotonicNs.
double FlowLoops::Now() const {
    return static_cast<double>(m_clock->SteadyNs()) / 1e9;
}

void FlowLoops::SetPairing(int channel, SensorKind sensor) {
    if (!IsChannel(channel))
        return;
    // Other sensor kinds cannot close a loop; asking for one unpairs the channel.
    if (sensor != SensorKind::LiquidFlow && sensor != SensorKind::Pressure)
        sensor = SensorKind::None;
    Channel& ch = *m_channels[channel];
    // Pairing the same sensor again changes nothing: a running loop goes on and the gains are
    // kept.
    if (ch.pairing == sensor)
        return;
    if (ch.loop || ch.tune)
        Stop(channel, QStringLiteral("its sensor pairing changed"));
    ch.pairing = sensor;
    ch.tuning.reset();  // gains belong to the sensor they were found with
    emit loopChanged(channel);
}

SensorKind FlowLoops::Pairing(int channel) const {
    return IsChannel(channel) ? m_channels[channel]->pairing : SensorKind::None;
}

void FlowLoops::SetCurve(int channel, std::optional<FlowCurve> curve) {
    if (!IsChannel(channel))
        return;
    Channel& ch = *m_channels[channel];
    ch.curve = std::move(curve);
    if (ch.loop && ch.pairing == SensorKind::LiquidFlow) {
        if (ch.curve) {
            // The function holds its own copy of the curve, so it does not depend on ch.curve,
            // which a later call may replace or reset.
            const FlowCurve copy = *ch.curve;
            ch.loop->SetFeedForward([copy](double flow) { return copy.DriveFor(flow); });
        } else {
            ch.loop->SetFeedForward({});
        }
    }
    emit loopChanged(channel);
}

void FlowLoops::SetCurveSource(CurveSource source) {
    m_curveSource = std::move(source);
}

// The channel's own curve wins; without one the source is asked on each call, with the fluid the
// board was last told, or 0 when that is not known. The result can therefore change with the
// fluid, and callers fetch it once and work on that copy.
std::optional<FlowCurve> FlowLoops::Curve(int channel) const {
    if (!IsChannel(channel))
        return std::nullopt;
    if (m_channels[channel]->curve || !m_curveSource)
        return m_channels[channel]->curve;
    return m_curveSource(channel, m_gate.State().Fluid().value_or(0));
}

void FlowLoops::SetTuning(int channel, const FlowLoopTuning& tuning) {
    if (!IsChannel(channel))
        return;
    m_channels[channel]->tuning = tuning;
    if (m_channels[channel]->loop)
        m_channels[channel]->loop->SetTuning(tuning);
    emit loopChanged(channel);
}

// Gains that were set or found come first. Without them a flow channel with a curve gets estimates
// at the loop's setpoint, or at half the curve's top flow when no loop runs (200 for a curve up to
// 400). Otherwise the defaults are returned, which SetFlow does not start a loop with.
FlowLoopTuning FlowLoops::Tuning(int channel) const {
    if (!IsChannel(channel))
        return {};
    const Channel& ch = *m_channels[channel];
    const std::optional<FlowCurve> curve = Curve(channel);
    if (ch.tuning)
        return *ch.tuning;
    if (curve && ch.pairing == SensorKind::LiquidFlow)
        return FirstTuning(*curve, ch.loop ? ch.loop->Setpoint() : curve->MaxFlow() / 2);
    return {};
}

bool FlowLoops::IsRunning(int channel) const {
    return IsChannel(channel) && m_channels[channel]->loop != nullptr;
}

bool FlowLoops::IsTuning(int channel) const {
    return IsChannel(channel) && m_channels[channel]->tune != nullptr;
}

double FlowLoops::Setpoint(int channel) const {
    return IsRunning(channel) ? m_channels[channel]->loop->Setpoint() : 0;
}

double FlowLoops::Measured(int channel) const {
    return IsRunning(channel) ? m_channels[channel]->loop->Measured() : 0;
}

double FlowLoops::Drive(int channel) const {
    // The step test comes first, as there is no loop to ask while it runs.
    if (IsTuning(channel))
        return m_channels[channel]->tune->Drive();
    return IsRunning(channel) ? m_channels[channel]->loop->Output() : 0;
}

Verdict FlowLoops::Refuse(const QString& text) const {
    return Verdict{false, Verdict::Reason::BadArgument, text};
}

// The drive range is the driver's range cut at the user's limit. For a driver range of 10 to 250,
// a limit of 150 gives 10 to 150, and a limit of 5 gives 10 to 10: the maximum does not fall below
// the minimum, which the std::clamp calls on this range rely on. Without a driver both ends are 0,
// and CheckStart refuses on that. The other settings keep their defaults; OnSamples sets
// staleAfter.
FlowLoop::Settings FlowLoops::LimitsFor(int channel) const {
    bool installed[5] = {};
    for (int d = kDriverAltis4; d <= kDriverTovan; ++d)
        installed[d] = m_gate.Link().IsDriverInstalled(d);
    const ValueRange range = AmplitudeRangeFor(installed, channel);
    FlowLoop::Settings settings;
    settings.minDrive = range.IsEmpty() ? 0 : range.minimum;
    settings.maxDrive =
        range.IsEmpty() ? 0
                        : std::max(range.minimum,
                                   std::min(range.maximum, m_gate.Limits().maxAmplitude[channel]));
    return settings;
}

// Works out the volts for a flow without sending anything. A flow that the curve or the drive
// range does not cover is refused, not clamped, so the caller is not given a different flow
// unawares. The reason goes to why, which may be null.
std::optional<int> FlowLoops::OpenLoopDrive(int channel, double flow, QString* why) const {
    const auto fail = [why](const QString& text) {
        if (why != nullptr)
            *why = text;
        return std::nullopt;
    };
    if (!IsChannel(channel))
        return fail(QStringLiteral("There is no channel %1; use 1 to 6.").arg(channel + 1));
    const std::optional<FlowCurve> curve = Curve(channel);
    if (!curve) {
        return fail(QStringLiteral("%1 has no flow curve for this fluid; calibrate it first or "
                                   "set its amplitude in volts.")
                        .arg(ChannelName(channel)));
    }
    // The finite test is needed because a NaN compares false with both ends and would pass them.
    if (!std::isfinite(flow) || flow < curve->MinFlow() || flow > curve->MaxFlow()) {
        return fail(QStringLiteral("%1 µl/min is outside %2's curve (%3 to %4 µl/min); choose a "
                                   "flow within it.")
                        .arg(flow)
                        .arg(ChannelName(channel))
                        .arg(curve->MinFlow())
                        .arg(curve->MaxFlow()));
    }
    const FlowLoop::Settings limits = LimitsFor(channel);
    // Rounded before the range check, so the value checked is the one sent: 104.6 V becomes 105 V,
    // and with a maximum of 104 V it is refused.
    const int drive = static_cast<int>(std::lround(curve->DriveFor(flow)));
    if (drive < limits.minDrive || drive > limits.maxDrive) {
        return fail(QStringLiteral("%1 µl/min needs %2 V on %3, outside its range of %4 to %5 V; "
                                   "choose a smaller flow or raise the limit.")
                        .arg(flow)
                        .arg(drive)
                        .arg(ChannelName(channel))
                        .arg(limits.minDrive)
                        .arg(limits.maxDrive));
    }
    return drive;
}

// The checks that SetFlow makes before a new loop and StartAutoTune before a step test. It changes
// nothing, so a refusal leaves the channel as it was.
Verdict FlowLoops::CheckStart(int channel, CommandSource requester) const {
    if (!IsChannel(channel))
        return Refuse(QStringLiteral("There is no channel %1; use 1 to 6.").arg(channel + 1));
    const Channel& ch = *m_channels[channel];
    const std::optional<FlowCurve> curve = Curve(channel);
    if (ch.pairing == SensorKind::None) {
        return Refuse(QStringLiteral("%1 has no sensor paired; pair its flow or pressure sensor "
                                     "first, or set the flow open loop.")
                          .arg(ChannelName(channel)));
    }
    if (requester == CommandSource::Protocol) {
        return Refuse(QStringLiteral("A protocol sets flows open loop; stop the run to close "
                                     "%1's loop.")
                          .arg(ChannelName(channel)));
    }
    // Manual ownership may be taken over. FlowLoop passes too, because a step test can start on a
    // channel whose loop is running.
    const CommandSource owner = m_gate.OwnerOf(OutputOwners::ChannelOutput(channel));
    if (owner != CommandSource::Manual && owner != CommandSource::FlowLoop) {
        return Verdict{false, Verdict::Reason::Owner,
                       QStringLiteral("%1 is driven by the %2 now; stop that first.")
                           .arg(ChannelName(channel), SourceName(owner))};
    }
    const FlowLoop::Settings limits = LimitsFor(channel);
    if (limits.maxDrive <= 0) {
        return Refuse(QStringLiteral("%1 has no pump driver; connect a board that has one.")
                          .arg(ChannelName(channel)));
    }
    // The curve holds at its own frequency; the loop may set it only where the
    // channel is alone in its group.
    if (curve && curve->FrequencyHz() > 0) {
        // CH1-CH4 share one frequency, so a loop on one of them must not change it for the others
        // and the user is asked to do so. While the board has not been told a frequency, the first
        // one counts: a curve at 200 Hz is refused against 100 Hz. For the other groups
        // TakeAndSwitchOn sends the curve's frequency itself.
        const int group = FrequencyGroupOfChannel(channel);
        const int wanted = static_cast<int>(std::lround(curve->FrequencyHz()));
        const std::optional<int> now = m_gate.State().Frequency(group);
        if (group == 0 && now.value_or(CommandGate::kFirstFrequency) != wanted) {
            return Refuse(QStringLiteral("CH1-CH4 run at %1 Hz, %2's curve at %3 Hz; set their "
                                         "frequency to %3 Hz first.")
                              .arg(now.value_or(CommandGate::kFirstFrequency))
                              .arg(ChannelName(channel))
                              .arg(wanted));
        }
    }
    return Verdict{};
}

// Takes the output before it submits anything, since the gate checks each command against the
// owner. Frequency and amplitude go ahead of ChannelOn, so the pump starts with the right values,
// and a refusal on the way leaves a channel that was off still off. On a refusal the output is
// given back and sent returns to -1.
Verdict FlowLoops::TakeAndSwitchOn(int channel, double drive) {
    if (!m_gate.TakeOutput(OutputOwners::ChannelOutput(channel), CommandSource::FlowLoop)) {
        const CommandSource owner = m_gate.OwnerOf(OutputOwners::ChannelOutput(channel));
        return Verdict{false, Verdict::Reason::Owner,
                       QStringLiteral("%1 is driven by the %2 now; stop that first.")
                           .arg(ChannelName(channel), SourceName(owner))};
    }
    Channel& ch = *m_channels[channel];
    const std::optional<FlowCurve> curve = Curve(channel);
    std::vector<BoardCommand> commands;
    if (curve && curve->FrequencyHz() > 0 && FrequencyGroupOfChannel(channel) != 0) {
        commands.push_back({Op::SetFrequency, FrequencyGroupOfChannel(channel),
                            static_cast<int>(std::lround(curve->FrequencyHz())), SensorKind::None});
    }
    ch.sent = static_cast<int>(std::lround(drive));
    commands.push_back({Op::SetAmplitude, channel, ch.sent, SensorKind::None});
    commands.push_back({Op::ChannelOn, channel, 0, SensorKind::None});
    for (const BoardCommand& command : commands) {
        const Verdict verdict = m_gate.Submit(command, CommandSource::FlowLoop, kLoopName);
        if (!verdict.allowed) {
            m_gate.ReleaseOutput(OutputOwners::ChannelOutput(channel), CommandSource::FlowLoop);
            ch.sent = -1;
            return verdict;
        }
    }
    return Verdict{};
}

// Takes one of three ways. Open loop, the flow becomes one amplitude command under the caller's
// own source; it does not switch the channel on. With a loop running, only its setpoint moves.
// Otherwise a new loop is checked, built and started, and it is stored in the channel only once
// the gate has let its commands through.
Verdict FlowLoops::SetFlow(int channel, double flow, bool closedLoop, CommandSource source,
                           const QString& sourceName) {
    if (!IsChannel(channel))
        return Refuse(QStringLiteral("There is no channel %1; use 1 to 6.").arg(channel + 1));
    if (!std::isfinite(flow) || flow < 0)
        return Refuse(QStringLiteral("A flow is a number of 0 or more; enter one."));
    Channel& ch = *m_channels[channel];
    const std::optional<FlowCurve> curve = Curve(channel);
    if (!closedLoop) {
        QString why;
        const std::optional<int> drive = OpenLoopDrive(channel, flow, &why);
        if (!drive)
            return Refuse(why);
        return m_gate.Submit({Op::SetAmplitude, channel, *drive, SensorKind::None}, source,
                             sourceName);
    }
    if (ch.tune) {
        return Refuse(QStringLiteral("%1's loop is being tuned; wait for the step test to end.")
                          .arg(ChannelName(channel)));
    }
    if (ch.loop) {
        ch.loop->SetSetpoint(flow);
        emit loopChanged(channel);
        return Verdict{};
    }
    if (Verdict verdict = CheckStart(channel, source); !verdict.allowed)
        return verdict;
    // Only a flow loop can take its drive from the curve, which maps flow to volts. A pressure
    // loop has no such estimate, so it needs gains from the auto-tune or SetTuning first.
    const bool curveFeeds = curve && ch.pairing == SensorKind::LiquidFlow;
    if (!curveFeeds && !ch.tuning) {
        return Refuse(QStringLiteral("%1's loop on %2 has no gains yet; run the auto-tune first.")
                          .arg(ChannelName(channel), QuantityLabel(ch.pairing)));
    }
    auto loop = std::make_unique<FlowLoop>();
    if (curveFeeds) {
        const FlowCurve copy = *curve;
        loop->SetFeedForward([copy](double value) { return copy.DriveFor(value); });
    }
    loop->SetSettings(LimitsFor(channel));
    // Without stored gains the check above has made sure that a curve is there to estimate from.
    const FlowLoopTuning tuning = ch.tuning ? *ch.tuning : FirstTuning(*curve, flow);
    loop->SetTuning(tuning);
    // A running channel goes on from its amplitude; a stopped one from the curve's.
    const std::optional<int> amplitude = m_gate.State().Amplitude(channel);
    const bool running = m_gate.State().IsChannelOn(channel) && amplitude;
    const FlowLoop::Settings limits = LimitsFor(channel);
    // In order: the amplitude of a running channel, the curve's drive for the flow, or the lowest
    // drive. The clamp matters when the amplitude or the curve lies outside the present range.
    double drive = running ? *amplitude : curveFeeds ? curve->DriveFor(flow) : limits.minDrive;
    drive = std::clamp(drive, limits.minDrive, limits.maxDrive);
    const std::optional<double> measured =
        running ? std::optional<double>(m_lastValue[static_cast<int>(ch.pairing)]) : std::nullopt;
    if (Verdict verdict = TakeAndSwitchOn(channel, drive); !verdict.allowed)
        return verdict;
    loop->Start(Now(), drive, measured);
    loop->SetSetpoint(flow);
    ch.loop = std::move(loop);
    emit loopChanged(channel);
    return Verdict{};
}

// Starts a step test, either on an idle channel, which is switched on at the first drive, or in
// place of a running loop, which keeps the output and lets the pump run on. OnSamples and Poll
// bring the test to its end.
Verdict FlowLoops::StartAutoTune(int channel) {
    if (Verdict verdict = CheckStart(channel, CommandSource::Manual); !verdict.allowed)
        return verdict;
    Channel& ch = *m_channels[channel];
    const std::optional<FlowCurve> curve = Curve(channel);
    if (ch.tune)
        return Refuse(QStringLiteral("%1 is being tuned already.").arg(ChannelName(channel)));
    const FlowLoop::Settings limits = LimitsFor(channel);
    AutoTune::Settings settings;
    settings.minDrive = limits.minDrive;
    settings.maxDrive = limits.maxDrive;
    // Around the loop's setpoint where there is one; else in the middle of the range.
    double centre = limits.minDrive + 0.45 * (limits.maxDrive - limits.minDrive);
    if (ch.loop && curve && ch.pairing == SensorKind::LiquidFlow)
        centre = std::clamp(curve->DriveFor(ch.loop->Setpoint()), limits.minDrive, limits.maxDrive);
    // With a range of 10 to 250 V and no loop, the centre is 10 + 0.45 * 240 = 118, half is 23.6,
    // and the test steps from 94.4 to 141.6 V. For a low centre such as 20, half stays at 5, so
    // the step is still 10 V. Near the ends of the range the step is cut short.
    const double half = std::max(5.0, 0.2 * centre);
    settings.startDrive = std::max(limits.minDrive, centre - half);
    settings.stepDrive = std::min(limits.maxDrive, settings.startDrive + 2 * half);
    ch.resumeAt = ch.loop ? ch.loop->Setpoint() : 0;
    auto tune = std::make_unique<AutoTune>(settings);
    // A test that is finished before its first sample could not use its settings; it is refused
    // while the output and any running loop are still untouched.
    if (tune->Finished())
        return Refuse(tune->Why());
    // A running loop already owns the output and has the channel on, so only an idle channel needs
    // both.
    if (!ch.loop) {
        if (Verdict verdict = TakeAndSwitchOn(channel, settings.startDrive); !verdict.allowed)
            return verdict;
    }
    ch.loop.reset();
    ch.tune = std::move(tune);
    // Comes after ch.tune is set: if the gate refuses, Send calls Stop, which switches off and
    // releases only a channel that has a loop or a test.
    Send(channel, ch.tune->Drive());
    emit loopChanged(channel);
    return Verdict{};
}

// Ends the loop or test and switches the channel off. An idle channel only has its sent value
// cleared: no command, event or signal follows. With an empty why the stop is not recorded as an
// event.
void FlowLoops::Stop(int channel, const QString& why) {
    if (!IsChannel(channel))
        return;
    Channel& ch = *m_channels[channel];
    const bool active = ch.loop || ch.tune;
    ch.loop.reset();
    ch.tune.reset();
    ch.sent = -1;
    if (!active)
        return;
    const ::Output output = OutputOwners::ChannelOutput(channel);
    // The off command must go out before the release, while the loop still owns the output. If the
    // output has passed to someone else, the channel is left to that owner. m_stopping keeps
    // OnOwnerChanged from acting on this release.
    if (!m_stopping && m_gate.OwnerOf(output) == CommandSource::FlowLoop) {
        m_stopping = true;
        m_gate.Submit({Op::ChannelOff, channel, 0, SensorKind::None}, CommandSource::FlowLoop,
                      kLoopName);
        m_gate.ReleaseOutput(output, CommandSource::FlowLoop);
        m_stopping = false;
    }
    if (!why.isEmpty())
        m_alarms.RecordEvent(
            QStringLiteral("%1's flow loop stopped: %2").arg(ChannelName(channel), why));
    emit loopChanged(channel);
}

// Sends a drive to the pump in whole volts. A refusal by the gate ends the loop or test through
// Stop, so after this call ch.loop and ch.tune may be gone and callers must look again before they
// use them.
void FlowLoops::Send(int channel, double output) {
    Channel& ch = *m_channels[channel];
    // A drive hovering about half a volt would flip between two values on
    // every refresh: it goes out once it is a whole step from what was sent.
    if (ch.sent >= 0 && std::abs(output - ch.sent) < kSendStep)
        return;
    const int volts = static_cast<int>(std::lround(output));
    const Verdict verdict = m_gate.Submit({Op::SetAmplitude, channel, volts, SensorKind::None},
                                          CommandSource::FlowLoop, kLoopName);
    if (!verdict.allowed) {
        Stop(channel, verdict.text);
        return;
    }
    ch.sent = volts;
}

// Turns loop events into messages. Lost sensor values raise a finding that warns, as the user has
// to act; the others only go into the event record. Events not named here are dropped.
void FlowLoops::Report(int channel, FlowLoop::Event event) {
    const Channel& ch = *m_channels[channel];
    const QString name = ChannelName(channel);
    switch (event) {
        case FlowLoop::Event::StaleStarted:
            m_alarms.RaiseFinding(
                SafetyAlarm::Kind::NoData, ch.pairing, AlarmAction::Warn,
                QStringLiteral("%1's flow loop has no %2 values; its drive is held at %3 V. Switch "
                               "the sensor's stream on or stop the loop.")
                    .arg(name, QuantityLabel(ch.pairing))
                    .arg(ch.sent));
            break;
        case FlowLoop::Event::StaleEnded:
            m_alarms.RecordEvent(QStringLiteral("%1's flow loop has %2 values again")
                                     .arg(name, QuantityLabel(ch.pairing)));
            break;
        case FlowLoop::Event::BubbleStarted:
            m_alarms.RecordEvent(
                QStringLiteral("%1: a bubble (the flow dipped at a steady drive)").arg(name));
            break;
        case FlowLoop::Event::DipTooLong:
            m_alarms.RecordEvent(
                QStringLiteral("%1: the flow stayed low; the loop answers it").arg(name));
            break;
        default:
            break;
    }
}

// Each sample goes to the channels paired with its kind, so one sensor may serve several. The
// order within a sample matters: the stream's period is updated first, because the loops' time
// limit for silence is derived from it.
void FlowLoops::OnSamples(const std::vector<LinkSample>& samples) {
    for (const LinkSample& sample : samples) {
        // The kind indexes the per-stream tables below, so values outside them are skipped.
        const int kind = static_cast<int>(sample.kind);
        if (kind <= 0 || kind >= kSensorKindCount)
            continue;
        // In seconds. The period is a running mean that takes a fifth of each difference: from 0.1
        // s, a gap of 0.2 s gives 0.12 s. A gap counts as 2 s at most, so after a pause of 10 s
        // the period becomes 0.48 s, not 2.08 s.
        const double t = static_cast<double>(sample.monotonicNs) / 1e9;
        // The stream's period, for how long a silence may last.
        if (m_lastTime[kind] > 0 && t > m_lastTime[kind])
            m_period[kind] += 0.2 * (std::min(t - m_lastTime[kind], 2.0) - m_period[kind]);
        m_lastTime[kind] = t;
        m_lastValue[kind] = sample.value;
        for (int c = 0; c < kChannelCount; ++c) {
            Channel& ch = *m_channels[c];
            if (ch.pairing != sample.kind)
                continue;
            if (ch.tune) {
                const double drive = ch.tune->OnSample(t, sample.value);
                if (ch.tune->Finished()) {
                    const bool ok = ch.tune->Progress() == AutoTune::Phase::Done;
                    // Copied, as Stop below destroys the test the text comes from and records the
                    // text afterwards.
                    const QString why = ch.tune->Why();
                    if (ok)
                        ch.tuning = *ch.tune->Result();
                    const double resume = ch.resumeAt;
                    // Sent after the gains are stored, so that a receiver can read them with
                    // Tuning, and while the test is still in place, so that SetFlow is refused
                    // until the channel is settled.
                    emit tuneFinished(c, ok, why);
                    // A successful test that replaced a loop goes on as a new loop at the old
                    // setpoint. It starts from the amplitude last sent, without switching the pump
                    // off in between. A failed test, or one begun on an idle channel, switches the
                    // channel off.
                    if (resume > 0 && ok) {
                        ch.tune.reset();
                        const int sent = ch.sent;
                        auto loop = std::make_unique<FlowLoop>();
                        const std::optional<FlowCurve> curve = Curve(c);
                        if (curve && ch.pairing == SensorKind::LiquidFlow) {
                            const FlowCurve copy = *curve;
                            loop->SetFeedForward([copy](double v) { return copy.DriveFor(v); });
                        }
                        loop->SetSettings(LimitsFor(c));
                        loop->SetTuning(*ch.tuning);
                        loop->Start(t, sent, sample.value);
                        loop->SetSetpoint(resume);
                        ch.loop = std::move(loop);
                        emit loopChanged(c);
                    } else {
                        Stop(c, ok ? QString() : why);
                    }
                    continue;
                }
                Send(c, drive);
                // A step test has no setpoint, so 0 is reported in its place. Only local values
                // are used here, because Send may have ended the test.
                emit loopSample(c, t, 0, sample.value, drive);
                continue;
            }
            if (!ch.loop)
                continue;
            // Read back and changed in one field, so the drive limits set earlier stay. The clamp
            // gives even a very fast stream 0.3 s of silence, and a slow one no more than 10 s.
            FlowLoop::Settings settings = ch.loop->LoopSettings();
            settings.staleAfter = std::clamp(kStalePeriods * m_period[kind], 0.3, 10.0);
            ch.loop->SetSettings(settings);
            const FlowLoop::Event event = ch.loop->OnSample(t, sample.value);
            Report(c, event);
            // During a bubble or a silence nothing is sent, so the pump holds its last amplitude.
            if (!ch.loop->InBubble() && !ch.loop->IsStale())
                Send(c, ch.loop->Output());
            // Asked again because a refused Send ends the loop.
            if (ch.loop)
                emit loopSample(c, t, ch.loop->Setpoint(), sample.value, ch.loop->Output());
        }
    }
}

// Must be called regularly: when a stream falls silent OnSamples gets nothing for it, and only the
// time passed here can reveal that. A test that finishes here has run out of time and not of
// samples, so it is reported as failed and the channel is switched off.
void FlowLoops::Poll() {
    const double now = Now();
    for (int c = 0; c < kChannelCount; ++c) {
        Channel& ch = *m_channels[c];
        if (ch.loop)
            Report(c, ch.loop->Poll(now));
        if (ch.tune) {
            ch.tune->Poll(now);
            if (ch.tune->Finished()) {
                const QString why = ch.tune->Why();
                emit tuneFinished(c, false, why);
                Stop(c, why);
            }
        }
    }
}

// The mask has bit c for CHc+1: 0x05 means CH1 and CH3. Channels without a loop or test are passed
// over. Stop is not used, as it would submit another off command for channels that the gate has
// just switched off.
void FlowLoops::OnForcedOff(std::uint8_t channels, const QString& why) {
    for (int c = 0; c < kChannelCount; ++c) {
        if ((channels & (1u << unsigned(c))) == 0 || !(m_channels[c]->loop || m_channels[c]->tune))
            continue;
        // Already off: only the loop ends, and the channel goes back.
        m_stopping = true;
        m_channels[c]->loop.reset();
        m_channels[c]->tune.reset();
        m_channels[c]->sent = -1;
        m_gate.ReleaseOutput(OutputOwners::ChannelOutput(c), CommandSource::FlowLoop);
        m_stopping = false;
        m_alarms.RecordEvent(QStringLiteral("%1's flow loop stopped: %2").arg(ChannelName(c), why));
        emit loopChanged(c);
    }
}

// The cast relies on the channel outputs having the channel index as their value; other outputs
// fall out at IsChannel. A change to FlowLoop is this class taking the output itself, and
// m_stopping marks its own releases.
void FlowLoops::OnOwnerChanged(Output output, CommandSource owner) {
    const int c = static_cast<int>(output);
    if (m_stopping || !IsChannel(c) || owner == CommandSource::FlowLoop)
        return;
    Channel& ch = *m_channels[c];
    if (!ch.loop && !ch.tune)
        return;
    // Given back by someone else (the board is gone): the loop has nothing to drive.
    ch.loop.reset();
    // Nothing is submitted or released here, since the output no longer belongs to the loop.
    ch.tune.reset();
    ch.sent = -1;
    emit loopChanged(c);
}
