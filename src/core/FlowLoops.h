#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"
#include "flow/AutoTune.h"
#include "flow/FlowCurve.h"
#include "flow/FlowLoop.h"

class AlarmMonitor;
class CommandGate;
class IClock;
struct LinkSample;

// The host's flow loops of one board, one per pump channel that is paired
// with a sensor: fed by every new value of that sensor as the core takes
// them, sending the amplitude through the gate as the flow loop, which owns
// the channel while it runs. A channel with a curve and no loop takes a flow
// open loop, through the curve. Made on first use; a core whose user never
// sets a flow has none.
class FlowLoops : public QObject {
    Q_OBJECT
public:
    // The board's amplitude step: smaller changes are not sent.
    static constexpr double kSendStep = 1.0;
    // A paired stream silent for this many of its periods holds the loop.
    static constexpr int kStalePeriods = 5;

    // The gate, the alarms and the clock outlive the loops; no clock: the system's.
    FlowLoops(CommandGate& gate, AlarmMonitor& alarms, const IClock* clock = nullptr,
              QObject* parent = nullptr);
    ~FlowLoops() override;

    // The sensor whose values close the channel's loop: LiquidFlow, Pressure,
    // or None (open loop only). Changing it stops a running loop.
    void SetPairing(int channel, SensorKind sensor);
    SensorKind Pairing(int channel) const;
    // Where a channel's curve comes from: the calibrations kept for this
    // board, by channel (0..5) and fluid (the board's fluid setting).
    using CurveSource = std::function<std::optional<FlowCurve>(int channel, int fluid)>;
    void SetCurveSource(CurveSource source);
    // A curve that stands for the channel whatever the source has (a test, a
    // fresh calibration); none: the source's again.
    void SetCurve(int channel, std::optional<FlowCurve> curve);
    // The channel's curve for the fluid in the line; none: not calibrated.
    std::optional<FlowCurve> Curve(int channel) const;
    bool IsCalibrated(int channel) const { return Curve(channel).has_value(); }
    void SetTuning(int channel, const FlowLoopTuning& tuning);
    FlowLoopTuning Tuning(int channel) const;

    // A flow for the channel: closed loop when asked and a sensor is paired
    // (the flow loop takes the channel; the requester must not hold it),
    // otherwise open loop through the curve, sent as the requester's own
    // amplitude. The unit is the paired sensor's for a closed loop on
    // pressure, µl/min otherwise.
    Verdict SetFlow(int channel, double flow, bool closedLoop, CommandSource source,
                    const QString& sourceName = {});
    // The drive the curve gives for the flow within the channel's limits, or
    // why there is none.
    std::optional<int> OpenLoopDrive(int channel, double flow, QString* why) const;
    // Ends the loop or tuning, switches the channel off and gives it back.
    void Stop(int channel, const QString& why = {});
    bool IsRunning(int channel) const;
    bool IsTuning(int channel) const;
    // Steps the drive within the limits and derives P and I from the answer
    // (at most a minute); the result becomes the channel's tuning.
    Verdict StartAutoTune(int channel);
    // The loop's latest setpoint, value and drive; nothing while it is off.
    double Setpoint(int channel) const;
    double Measured(int channel) const;
    double Drive(int channel) const;

    // Every value the core took since its last refresh, oldest first.
    void OnSamples(const std::vector<LinkSample>& samples);
    // Silent streams and tunings that ran too long; on every refresh.
    void Poll();

signals:
    // After each value a running loop used (times in seconds of the steady clock).
    void loopSample(int channel, double t, double setpoint, double measured, double output);
    // Started, stopped, tuned: views read the new state.
    void loopChanged(int channel);
    void tuneFinished(int channel, bool ok, const QString& why);

private:
    struct Channel;
    Verdict Refuse(const QString& text) const;
    Verdict CheckStart(int channel, CommandSource requester) const;
    Verdict TakeAndSwitchOn(int channel, double drive);
    void Send(int channel, double output);
    void OnForcedOff(std::uint8_t channels, const QString& why);
    void OnOwnerChanged(Output output, CommandSource owner);
    void Report(int channel, FlowLoop::Event event);
    FlowLoop::Settings LimitsFor(int channel) const;
    double Now() const;

    CommandGate& m_gate;
    AlarmMonitor& m_alarms;
    const IClock* m_clock;
    std::unique_ptr<IClock> m_ownClock;
    std::array<std::unique_ptr<Channel>, kChannelCount> m_channels;
    CurveSource m_curveSource;
    // Per sensor kind: its latest value, when it came, and its stream's period (s).
    std::array<double, kSensorKindCount> m_lastValue{};
    std::array<double, kSensorKindCount> m_lastTime{};
    std::array<double, kSensorKindCount> m_period{};
    bool m_stopping = false;
};
