/*
 * Operates the flow loop of one channel at a time through the shared FlowLoops, which must outlive
 * the dialog. The buttons send commands and show the verdict, and Refresh then reads the loop's
 * state back, so the controls follow the loop and not the click. Signals of channels other than
 * m_channel are ignored. Samples take a separate path: OnSample keeps the latest values, and
 * Advance moves them to the label and the charts on a timer.
 */
#include "gui/flow/FlowTuningDialog.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "board/Quantities.h"
#include "core/FlowLoops.h"
#include "gui/widgets/TimeChart.h"

namespace {

// The pairing box's items, in order.
constexpr SensorKind kPairings[] = {SensorKind::None, SensorKind::LiquidFlow, SensorKind::Pressure};

}  // namespace

FlowTuningDialog::FlowTuningDialog(FlowLoops& loops, int channel, QWidget* parent)
    : QDialog(parent), m_loops(loops) {
    setWindowTitle(tr("Flow loop"));
    m_channelBox = new QComboBox(this);
    for (int c = 0; c < kChannelCount; ++c)
        m_channelBox->addItem(QStringLiteral("CH%1").arg(c + 1));
    m_pairing = new QComboBox(this);
    // The items must stay in the order of kPairings, because the box's index is used directly as
    // an index into it.
    m_pairing->addItems(
        {tr("No sensor (open loop)"), tr("Liquid flow sensor"), tr("Pressure sensor")});
    m_setpoint = new QDoubleSpinBox(this);
    m_setpoint->setRange(0, 1000000);
    m_setpoint->setDecimals(1);
    m_setpoint->setSuffix(QStringLiteral(" µl/min"));
    m_openLoop = new QPushButton(tr("Set open loop"), this);
    m_closedLoop = new QPushButton(tr("Closed loop"), this);
    m_stop = new QPushButton(tr("Stop"), this);
    m_autoTune = new QPushButton(tr("Auto-tune"), this);
    m_stepTest = new QPushButton(tr("Step test"), this);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_gains = new QLabel(this);
    m_live = new QLabel(this);
    m_scale = new QLabel(this);
    m_scale->setWordWrap(true);
    m_valueChart = new CTimeChart(this);
    m_driveChart = new CTimeChart(this);
    m_valueChart->setFixedSize(420, 150);
    m_driveChart->setFixedSize(420, 90);

    auto* top = new QGridLayout;
    top->addWidget(new QLabel(tr("Channel"), this), 0, 0);
    top->addWidget(m_channelBox, 0, 1);
    top->addWidget(new QLabel(tr("Paired with"), this), 0, 2);
    top->addWidget(m_pairing, 0, 3);
    top->addWidget(new QLabel(tr("Setpoint"), this), 1, 0);
    top->addWidget(m_setpoint, 1, 1);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_openLoop, m_closedLoop, m_stop, m_autoTune, m_stepTest})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->addWidget(m_gains);
    layout->addWidget(m_live);
    layout->addWidget(m_valueChart);
    layout->addWidget(m_driveChart);
    layout->addWidget(m_scale);
    layout->addWidget(m_status);

    connect(m_channelBox, &QComboBox::currentIndexChanged, this, &FlowTuningDialog::ShowChannel);
    // activated comes only from the user's choice. Refresh sets the box from code, and with
    // currentIndexChanged that would send the pairing back to the loops.
    connect(m_pairing, &QComboBox::activated, this, [this](int index) {
        m_loops.SetPairing(m_channel, kPairings[std::clamp(index, 0, 2)]);
        Refresh();
    });
    // Shared by the open and closed loop buttons, each of which keeps its own copy. An accepted
    // command clears the status line, so an earlier refusal does not linger.
    const auto setFlow = [this](bool closed) {
        const Verdict verdict =
            m_loops.SetFlow(m_channel, m_setpoint->value(), closed, CommandSource::Manual);
        Tell(verdict.allowed ? QString() : verdict.text);
        Refresh();
    };
    connect(m_openLoop, &QPushButton::clicked, this, [setFlow] { setFlow(false); });
    connect(m_closedLoop, &QPushButton::clicked, this, [setFlow] { setFlow(true); });
    connect(m_stop, &QPushButton::clicked, this, [this] {
        m_loops.Stop(m_channel);
        Tell({});
        Refresh();
    });
    connect(m_autoTune, &QPushButton::clicked, this, [this] {
        const Verdict verdict = m_loops.StartAutoTune(m_channel);
        Tell(verdict.allowed ? tr("Tuning: the drive steps and the answer is measured (at most a "
                                  "minute).")
                             : verdict.text);
        Refresh();
    });
    // The step starts from the loop's own setpoint, not from what may have been typed in the box.
    connect(m_stepTest, &QPushButton::clicked, this, [this] {
        // Up by a share of the setpoint, then back down, so steps can be repeated.
        const double now = m_loops.Setpoint(m_channel);
        // Going down divides by the factor that going up multiplied by, so a pair of steps returns
        // to where it began. With a share of 0.2, 100 goes to 120 and 120 / 1.2 gives 100 again;
        // taking a fifth off would end at 96.
        const double next = m_stepUp ? now * (1 + kStepShare) : now / (1 + kStepShare);
        m_stepUp = !m_stepUp;
        m_setpoint->setValue(next);
        const Verdict verdict = m_loops.SetFlow(m_channel, next, true, CommandSource::Manual);
        Tell(verdict.allowed ? QString() : verdict.text);
        Refresh();
    });
    // The loop can also change without a click here, so the controls follow its signal as well.
    connect(&m_loops, &FlowLoops::loopChanged, this, [this](int c) {
        if (c == m_channel)
            Refresh();
    });
    connect(&m_loops, &FlowLoops::tuneFinished, this, [this](int c, bool ok, const QString& why) {
        if (c != m_channel)
            return;
        Tell(ok ? tr("Tuned.") : why);
        Refresh();
    });
    connect(&m_loops, &FlowLoops::loopSample, this, &FlowTuningDialog::OnSample);
    // The charts step at the Graph page's pace, whatever the stream's.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &FlowTuningDialog::Advance);
    m_timer->start(100);
    m_valueChart->InitChart();
    // Both axes have the same title and range because both traces carry the drive.
    m_driveChart->SetAxes({tr("Drive [V]"), 250.0f}, {tr("Drive [V]"), 250.0f});
    m_driveChart->InitChart();
    m_channelBox->setCurrentIndex(std::clamp(channel, 0, kChannelCount - 1));
    // Called directly because setCurrentIndex sends no signal when the index is unchanged, as for
    // channel 0. It has to come after the charts are created, since Refresh sets their axes.
    ShowChannel(m_channelBox->currentIndex());
}

// m_channel is set before the box. If the box then changes, its signal calls this method once
// more, finds both equal and goes no deeper.
void FlowTuningDialog::ShowChannel(int channel) {
    m_channel = std::clamp(channel, 0, kChannelCount - 1);
    if (m_channelBox->currentIndex() != m_channel)
        m_channelBox->setCurrentIndex(m_channel);
    // A running loop's setpoint replaces the box's value; with the loop off, the box keeps what
    // was typed.
    if (m_loops.IsRunning(m_channel))
        m_setpoint->setValue(m_loops.Setpoint(m_channel));
    // The last message belonged to the channel shown before.
    Tell({});
    Refresh();
}

void FlowTuningDialog::Tell(const QString& text) {
    m_status->setText(text);
}

QString FlowTuningDialog::StatusText() const {
    return m_status->text();
}

QString FlowTuningDialog::GainsText() const {
    return m_gains->text();
}

QString FlowTuningDialog::LiveText() const {
    return m_live->text();
}

// Sets the controls from the loops' state, so it can be called at any time and as often as needed.
// It leaves the status line alone, so a message set just before it stays visible.
void FlowTuningDialog::Refresh() {
    const SensorKind pairing = m_loops.Pairing(m_channel);
    for (int i = 0; i < 3; ++i) {
        if (kPairings[i] == pairing)
            m_pairing->setCurrentIndex(i);
    }
    const bool paired = pairing != SensorKind::None;
    const bool running = m_loops.IsRunning(m_channel);
    const bool tuning = m_loops.IsTuning(m_channel);
    m_setpoint->setSuffix(pairing == SensorKind::Pressure ? QStringLiteral(" mbar")
                                                          : QStringLiteral(" µl/min"));
    // Open loop needs a calibration and an idle channel. Closed loop needs a sensor and stays
    // enabled while running, when the button sends a new setpoint instead. Stop also ends a
    // tuning.
    m_openLoop->setEnabled(m_loops.IsCalibrated(m_channel) && !running && !tuning);
    m_closedLoop->setEnabled(paired && !tuning);
    m_closedLoop->setText(running ? tr("New setpoint") : tr("Closed loop"));
    m_stop->setEnabled(running || tuning);
    m_autoTune->setEnabled(paired && !tuning);
    m_stepTest->setEnabled(running);
    const FlowLoopTuning t = m_loops.Tuning(m_channel);
    // A proportional gain of 0 counts as not tuned.
    m_gains->setText(t.kp > 0 ? tr("P %1 V per unit, I %2 V per unit and second; lag %3 s, dead "
                                   "time %4 s")
                                    .arg(t.kp, 0, 'g', 3)
                                    .arg(t.ki, 0, 'g', 3)
                                    .arg(t.plantTau, 0, 'f', 2)
                                    .arg(t.deadTime, 0, 'f', 2)
                              : tr("Not tuned: run the auto-tune."));
    // Written only when the loop is off; while it runs or tunes, Advance keeps this label up to
    // date.
    if (!running && !tuning)
        m_live->setText(tr("The loop is off."));
    ShowAxes();
}

// The chart's top is the largest of 100, one and a half times the setpoint in the box, and the
// curve's highest flow if there is one.
double FlowTuningDialog::FullScale() const {
    const double top =
        std::max({100.0, 1.5 * m_setpoint->value(),
                  m_loops.Curve(m_channel) ? m_loops.Curve(m_channel)->MaxFlow() : 0.0});
    // A round top, so that the axis labels read as round numbers.
    const double step = top > 2000 ? 500.0 : 100.0;
    // Rounds up to the next full step. A setpoint of 500 gives 750 and so 800; one of 1500 gives
    // 2250, which is above 2000, and so 2500.
    return std::ceil(top / step) * step;
}

void FlowTuningDialog::ShowAxes() {
    const double full = FullScale();
    const QString unit = m_loops.Pairing(m_channel) == SensorKind::Pressure
                             ? QStringLiteral("mbar")
                             : QStringLiteral("µl/min");
    // Advance calls this at each tick, because the setpoint box can change without a Refresh. The
    // axes are set again only when the range or the unit has changed.
    if (full == m_fullScale && unit == m_unit)
        return;
    m_fullScale = full;
    m_unit = unit;
    m_valueChart->SetAxes({tr("Measured [%1]").arg(unit), float(full)},
                          {tr("Setpoint [%1]").arg(unit), float(full)});
    m_scale->setText(
        tr("Upper chart: the measured value (black) and the setpoint (red); lower "
           "chart: the drive in volts."));
}

// Samples may come faster than the charts step. Only the latest is kept, and those between two
// ticks are not drawn.
void FlowTuningDialog::OnSample(int channel, double /*t*/, double setpoint, double measured,
                                double output) {
    if (channel != m_channel)
        return;
    m_lastSetpoint = setpoint;
    m_lastMeasured = measured;
    m_lastDrive = output;
}

// With the loop neither running nor tuning, the charts stand still and keep their last traces on
// screen.
void FlowTuningDialog::Advance() {
    if (!m_loops.IsRunning(m_channel) && !m_loops.IsTuning(m_channel))
        return;
    const QString unit = m_loops.Pairing(m_channel) == SensorKind::Pressure
                             ? QStringLiteral("mbar")
                             : QStringLiteral("µl/min");
    // The unit's place, %4, occurs twice, and the last arg fills both.
    m_live->setText(tr("Setpoint %1 %4, measured %2 %4, drive %3 V")
                        .arg(m_lastSetpoint, 0, 'f', 1)
                        .arg(m_lastMeasured, 0, 'f', 1)
                        .arg(m_lastDrive, 0, 'f', 1)
                        .arg(unit));
    ShowAxes();
    // The chart's two values carry the measured value and the setpoint here, in either unit,
    // whatever the field names say.
    m_valueChart->flowValue = float(m_lastMeasured);
    m_valueChart->pressureValue = float(m_lastSetpoint);
    m_valueChart->Advance();
    // Both traces of the lower chart are the drive: one line.
    m_driveChart->flowValue = float(m_lastDrive);
    m_driveChart->pressureValue = float(m_lastDrive);
    m_driveChart->Advance();
}
