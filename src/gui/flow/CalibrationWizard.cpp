/*
 * Turns the form into a plan, hands it to the core's shared Calibrator and shows what its signals
 * report, until Save stores the curve. m_mine ties the signals to this dialog: OnStart sets it
 * once a run is accepted, and OnStep and OnFinished ignore runs that are not its own. It stays set
 * after a good run, because OnSave needs it, and is cleared after a failed run or a successful
 * save. Closing or destroying the dialog aborts only a run of its own.
 */
#include "gui/flow/CalibrationWizard.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/Calibrator.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"
#include "gui/flow/CalibrationPlot.h"

namespace {

// Qt shows the special text in place of the minimum, so the value with a special meaning must be
// the minimum. The box has no parent here; the layout it is put in gives it one.
QSpinBox* Spin(int minimum, int maximum, int value, const QString& special = {}) {
    auto* box = new QSpinBox;
    box->setRange(minimum, maximum);
    box->setValue(value);
    if (!special.isEmpty())
        box->setSpecialValueText(special);
    return box;
}

}  // namespace

CalibrationWizard::CalibrationWizard(Instrument& core, QWidget* parent)
    : QDialog(parent), m_core(core) {
    setWindowTitle(QStringLiteral("Flow calibration"));
    // A default plan supplies the starting values, so the form and the calibrator agree on them.
    const CalibrationPlan defaults;
    m_channel = new QComboBox;
    for (int c = 1; c <= kChannelCount; ++c)
        m_channel->addItem(QStringLiteral("CH%1").arg(c));
    m_channel->setCurrentIndex(4);  // CH5: the flow sensor's usual line
    // 0 reads "as set" on screen, and OnStart passes the 0 on unchanged. The amplitude boxes below
    // work the same way.
    m_frequency = Spin(0, 800, 0, QStringLiteral("as set"));
    m_frequency->setSuffix(QStringLiteral(" Hz"));
    m_points = Spin(CalibrationPlan::kMinPoints, CalibrationPlan::kMaxPoints, defaults.points);
    m_minAmplitude = Spin(0, 250, 0, QStringLiteral("lowest"));
    m_maxAmplitude = Spin(0, 250, 0, QStringLiteral("highest allowed"));
    m_minAmplitude->setSuffix(QStringLiteral(" V"));
    m_maxAmplitude->setSuffix(QStringLiteral(" V"));
    m_settleWindow = Spin(100, 600000, defaults.settleWindowMs);
    m_settleWindow->setSuffix(QStringLiteral(" ms"));
    m_tolerance = new QDoubleSpinBox;
    m_tolerance->setRange(0.1, 100);
    m_tolerance->setDecimals(1);
    // The plan holds the tolerance as a fraction and the box shows percent: 0.02 would read 2.0 %,
    // and OnStart divides by 100 again.
    m_tolerance->setValue(defaults.settleTolerance * 100);
    m_tolerance->setSuffix(QStringLiteral(" %"));
    // Milliseconds in the plan, whole seconds in the box. The longest, 3600 s, becomes 3600000 ms
    // in OnStart and fits an int.
    m_timeout = Spin(1, 3600, defaults.settleTimeoutMs / 1000);
    m_timeout->setSuffix(QStringLiteral(" s"));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Channel (flow sensor in its line)"), m_channel);
    form->addRow(QStringLiteral("Frequency"), m_frequency);
    form->addRow(QStringLiteral("Drive settings"), m_points);
    form->addRow(QStringLiteral("Lowest amplitude"), m_minAmplitude);
    form->addRow(QStringLiteral("Highest amplitude"), m_maxAmplitude);
    form->addRow(QStringLiteral("Settled: stable over"), m_settleWindow);
    form->addRow(QStringLiteral("within"), m_tolerance);
    form->addRow(QStringLiteral("or take it after"), m_timeout);

    m_start = new QPushButton(QStringLiteral("Start"));
    m_abort = new QPushButton(QStringLiteral("Abort"));
    // Push buttons in a dialog are auto-default; turned off, Enter in a field does not start or
    // abort a run.
    m_start->setAutoDefault(false);
    m_abort->setAutoDefault(false);
    auto* run = new QHBoxLayout;
    run->addWidget(m_start);
    run->addWidget(m_abort);
    m_status = new QLabel(QStringLiteral("Stream the flow sensor, then Start."));
    m_status->setWordWrap(true);
    // Room for the longest message (the fitted curve's), so that it is never cut.
    m_status->setMinimumHeight(3 * m_status->fontMetrics().lineSpacing());

    m_table = new QTableWidget(0, 4);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Amplitude [V]"),
                                        QStringLiteral("Flow [µl/min]"), QStringLiteral("Residual"),
                                        QStringLiteral("Settled")});
    // Every title whole: the columns as wide as their titles, the table as wide
    // as its columns.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->resizeColumnsToContents();
    // The scroll bar's width is counted from the start, so the columns still fit once enough rows
    // have come in for it to appear.
    m_table->setMinimumWidth(m_table->verticalHeader()->sizeHint().width() +
                             m_table->horizontalHeader()->length() + 2 * m_table->frameWidth() +
                             m_table->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_plot = new CalibrationPlot;

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setEnabled(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &CalibrationWizard::reject);
    // Save is connected by its click, and the box's accepted signal is left unconnected: the
    // dialog must close only after OnSave has stored the curve.
    connect(m_save, &QPushButton::clicked, this, &CalibrationWizard::OnSave);

    auto* leftSide = new QVBoxLayout;
    leftSide->addLayout(form);
    leftSide->addLayout(run);
    leftSide->addWidget(m_status);
    leftSide->addWidget(m_table, 1);
    auto* sides = new QHBoxLayout;
    sides->addLayout(leftSide);
    sides->addWidget(m_plot, 1);
    auto* all = new QVBoxLayout(this);
    all->addLayout(sides, 1);
    all->addWidget(buttons);

    Calibrator& calibrator = m_core.Calibration();
    connect(m_start, &QPushButton::clicked, this, &CalibrationWizard::OnStart);
    connect(m_abort, &QPushButton::clicked, this,
            [this] { m_core.Calibration().Abort(QStringLiteral("Aborted.")); });
    connect(&calibrator, &Calibrator::stepMeasured, this, &CalibrationWizard::OnStep);
    connect(&calibrator, &Calibrator::finished, this, &CalibrationWizard::OnFinished);
    // A run started elsewhere may be under way when the dialog opens. The form is locked then, and
    // Abort too, because m_mine is still false.
    ShowRunning(calibrator.IsRunning());
}

// Covers a dialog deleted without passing through reject. The child widgets still exist while this
// body runs, so OnFinished can still write to them if the abort signals at once.
CalibrationWizard::~CalibrationWizard() {
    if (m_mine && m_core.Calibration().IsRunning())
        m_core.Calibration().Abort(QStringLiteral("The calibration window was closed."));
}

QString CalibrationWizard::StatusText() const {
    return m_status->text();
}

// Escape and the window's own close button end up here too, so each way of closing aborts a run of
// this dialog's.
void CalibrationWizard::reject() {
    if (m_mine && m_core.Calibration().IsRunning())
        m_core.Calibration().Abort(QStringLiteral("The calibration window was closed."));
    QDialog::reject();
}

// Abort depends on m_mine as well as on running, so m_mine has to be up to date before this is
// called.
void CalibrationWizard::ShowRunning(bool running) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_channel, m_frequency, m_points, m_minAmplitude, m_maxAmplitude, m_settleWindow,
             m_tolerance, m_timeout, m_start})
        w->setEnabled(!running);
    m_abort->setEnabled(running && m_mine);
}

void CalibrationWizard::OnStart() {
    CalibrationPlan plan;
    // Channels count from 0 in the plan and from 1 on screen: CH5 is channel 4.
    plan.channel = m_channel->currentIndex();
    plan.frequency = m_frequency->value();
    plan.points = m_points->value();
    plan.minAmplitude = m_minAmplitude->value();
    plan.maxAmplitude = m_maxAmplitude->value();
    plan.settleWindowMs = m_settleWindow->value();
    plan.settleTolerance = m_tolerance->value() / 100.0;
    plan.settleTimeoutMs = m_timeout->value() * 1000;
    // The last result is cleared before the start is tried, so a refused start also leaves an
    // empty table and Save disabled.
    m_table->setRowCount(0);
    m_plot->SetPoints({});
    m_plot->SetCurve(std::nullopt);
    m_save->setEnabled(false);
    QString why;
    // A refusal leaves the form enabled with the reason in the status line, so the user can change
    // the plan and start again.
    if (!m_core.Calibration().Start(plan, &why)) {
        m_status->setText(why);
        return;
    }
    // Set before ShowRunning, which would otherwise leave Abort disabled.
    m_mine = true;
    ShowRunning(true);
    m_status->setText(
        QStringLiteral("Measuring %1 settings on CH%2 ...").arg(plan.points).arg(plan.channel + 1));
}

// The index counts from 0 and the step must be in Steps() already. Rows are inserted at that
// index, so steps have to arrive in order: insertRow does nothing for a row beyond the end.
void CalibrationWizard::OnStep(int index, int count) {
    if (!m_mine)
        return;
    const Calibrator& calibrator = m_core.Calibration();
    const CalibrationStep& step = calibrator.Steps()[static_cast<std::size_t>(index)];
    m_table->insertRow(index);
    // Column 2, the residual, stays empty: it is known only once the curve is fitted, and
    // OnFinished fills it.
    m_table->setItem(index, 0, new QTableWidgetItem(QString::number(step.point.drive, 'f', 0)));
    m_table->setItem(index, 1, new QTableWidgetItem(QString::number(step.point.flow, 'f', 1)));
    m_table->setItem(index, 3,
                     new QTableWidgetItem(step.settled ? QStringLiteral("yes")
                                                       : QStringLiteral("no (timed out)")));
    // The plot takes a full set of points, so the list is built again from the calibrator's steps
    // each time.
    std::vector<FlowPoint> points;
    for (const CalibrationStep& s : calibrator.Steps())
        points.push_back(s.point);
    m_plot->SetPoints(std::move(points));
    m_status->setText(QStringLiteral("Measured %1 of %2 settings.").arg(index + 1).arg(count));
}

// Handles good, failed and aborted runs alike. The form is unlocked first, so each outcome leaves
// it ready for another start.
void CalibrationWizard::OnFinished(bool ok) {
    if (!m_mine)
        return;
    ShowRunning(false);
    const Calibrator& calibrator = m_core.Calibration();
    if (!ok) {
        m_mine = false;
        m_status->setText(calibrator.Error());
        return;
    }
    // Relies on the calibrator having a curve whenever it reports success; there is no check here.
    const FlowCurve& curve = *calibrator.Curve();
    const std::vector<double> residuals = curve.Residuals();
    // Row i takes residual i, so the curve's points must be in the order they were measured. The
    // smaller of the two counts ends the loop.
    for (int row = 0; row < m_table->rowCount() && row < int(residuals.size()); ++row)
        m_table->setItem(row, 2, new QTableWidgetItem(QString::number(residuals[row], 'f', 1)));
    m_plot->SetCurve(curve);
    m_save->setEnabled(true);
    m_status->setText(QStringLiteral("Curve of CH%1 at %2 Hz for %3: %4..%5 µl/min, band ±%6 "
                                     "µl/min. Save keeps it for this board.")
                          .arg(calibrator.Plan().channel + 1)
                          .arg(calibrator.FrequencyHz())
                          .arg(FluidName(calibrator.Fluid()))
                          .arg(curve.MinFlow(), 0, 'f', 1)
                          .arg(curve.MaxFlow(), 0, 'f', 1)
                          .arg(curve.Band(), 0, 'f', 1));
}

void CalibrationWizard::OnSave() {
    const Calibrator& calibrator = m_core.Calibration();
    if (!m_mine || !calibrator.Curve())
        return;
    // The time is kept in UTC, so it does not depend on the computer's time zone.
    const Calibration kept{*calibrator.Curve(), QDateTime::currentDateTimeUtc()};
    if (!CalibrationStore::Save(m_core.BoardIdentity(), calibrator.Plan().channel,
                                calibrator.Fluid(), kept)) {
        // The dialog stays open with m_mine still set and Save enabled, so the same curve can be
        // saved again without a new run.
        m_status->setText(
            QStringLiteral("The curve could not be saved: check that the "
                           "settings can be written, then Save again."));
        return;
    }
    m_mine = false;
    accept();
}
