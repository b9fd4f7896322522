#pragma once

#include <deque>
#include <functional>
#include <optional>

// The gains and the plant behind them. kp in volts of amplitude per unit of
// the measured value, ki in volts per unit and second; plantTau and deadTime
// in seconds (0 when not known: the setpoint then goes straight to the
// feed-forward).
struct FlowLoopTuning {
    double kp = 0;
    double ki = 0;
    double plantTau = 0;
    double deadTime = 0;
};

// A PI loop on one pump channel's amplitude, with the channel's curve as
// feed-forward: output = curve's drive for the reference + PI on what is
// still missing. Pure arithmetic on sample times, so it runs the same on a
// board's stream and on a plant in a test.
//
// The reference follows a setpoint change as the plant would (its lag and dead
// time), so the PI corrects only what the curve got wrong and a step does not
// overshoot. The integrator stops at the output limits and while the rate
// limit holds the output back, so it never winds up beyond them. A stream that
// stops holds the output (Stale); a short dip of the measured value while the
// loop sits still is a bubble, during which the output and the integrator
// hold too.
class FlowLoop {
public:
    // The drive (V) the curve gives for a value of the measured quantity;
    // none: no feed-forward, the integrator does all.
    using FeedForward = std::function<double(double)>;

    struct Settings {
        double minDrive = 1;      // V: the driver's range within the user's limit
        double maxDrive = 250;    // V
        double rateLimit = 400;   // V per second the output may move
        double staleAfter = 0.5;  // s without a sample: the output holds
        // A bubble: the value falls below the reference by more than this part of
        // it (and more than four times the noise), and is back within bubbleLength.
        double bubbleDip = 0.15;
        double bubbleLength = 1.5;  // s
        double settleBand = 0.05;   // part of the reference counted as steady
        double steadyFor = 0.5;     // s inside settleBand before a dip counts as a bubble
    };

    enum class Event { None, BubbleStarted, BubbleEnded, DipTooLong, StaleStarted, StaleEnded };

    explicit FlowLoop(FeedForward feedForward = {});

    void SetFeedForward(FeedForward feedForward);
    void SetTuning(const FlowLoopTuning& tuning);
    const FlowLoopTuning& Tuning() const { return m_tuning; }
    void SetSettings(const Settings& settings);
    const Settings& LoopSettings() const { return m_settings; }
    // How much faster than the plant's own lag the reference moves (1: as the
    // plant; the feed-forward then leads by the difference).
    void SetSpeedUp(double factor);

    // Starts at time t (s) from the drive the channel has now, without a bump:
    // the plant is taken to be steady at the measured value, and what the
    // curve misses there goes to the integrator. A pump at rest (no measured
    // value) starts from the curve alone.
    void Start(double t, double currentDrive, std::optional<double> measured);
    void SetSetpoint(double setpoint);
    double Setpoint() const { return m_setpoint; }

    // A new value of the paired sensor at time t (s). Returns what happened
    // that the user hears of; Output() is the drive to send.
    Event OnSample(double t, double measured);
    // Time passes without a sample: StaleStarted once the stream is silent for
    // Settings::staleAfter.
    Event Poll(double t);

    double Output() const { return m_output; }
    double Reference() const { return m_reference; }
    double Measured() const { return m_measured; }
    double Integral() const { return m_integral; }
    bool IsStale() const { return m_stale; }
    bool InBubble() const { return m_bubbleSince >= 0; }

private:
    double FeedForwardFor(double value) const;
    double DelayedReference(double t) const;
    bool DetectBubble(double t, double measured, double reference, Event& event);

    FeedForward m_feedForward;
    FlowLoopTuning m_tuning;
    Settings m_settings;
    double m_speedUp = 1;
    double m_setpoint = 0;
    double m_reference = 0;  // the model's value: where the plant should be now
    double m_integral = 0;   // V
    double m_output = 0;     // V
    double m_measured = 0;
    double m_lastT = -1;
    double m_lastSampleT = -1;
    double m_noise = 0;  // running deviation from the reference while steady
    double m_steadySince = -1;
    double m_bubbleSince = -1;
    bool m_stale = false;
    // The reference's past, so a plant with dead time is compared with the
    // reference it could follow.
    std::deque<std::pair<double, double>> m_history;
};
