/*
 * Builds a dialog of four tabs that edits limits and alarm rules and lists alarms and recorded
 * commands. The gate and the monitor hold the values in force; the widgets are only a copy, filled
 * by the Load and Fill methods and written back when an Apply button is pressed. Applying hands
 * the whole set over, reads back what is then in force and stores that under the identity the
 * settings callback returns. The two lists follow the signals of monitor and gate while the dialog
 * is visible and are filled afresh when it is shown.
 */
#include "gui/safety/SafetyView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "board/Quantities.h"
#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "gui/widgets/UserPrompts.h"
#include "gui/widgets/ValueEntry.h"
#include "limits/SafetySettings.h"

namespace {

// These follow the order of the headers in BuildRulesTab; moving a column means changing both
// places. kRuleColumns is the count, not a column.
enum RuleColumn { kLow, kHigh, kHysteresis, kHold, kAction, kChannels, kRuleColumns };

// A box for a whole number, typed or stepped, kept inside minimum..maximum.
CValueEntry* NumberBox(QWidget* parent, int minimum, int maximum, const QString& unit) {
    auto* box = new QLineEdit(parent);
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* entry = new CValueEntry(box, unit);
    entry->SetRange(minimum, maximum, QStringLiteral("the allowed range"));
    return entry;
}

QComboBox* ActionBox(QWidget* parent) {
    auto* box = new QComboBox(parent);
    // Items go in by rising enum value, so a box's index is the AlarmAction itself. Loading and
    // applying the rules cast between the two without a lookup, which breaks if the list is sorted
    // or filtered.
    for (int a = 0; a < kAlarmActionCount; ++a)
        box->addItem(AlarmActionName(static_cast<AlarmAction>(a)));
    // A wheel over a closed list changes nothing; only a click or the keys do.
    box->setFocusPolicy(Qt::StrongFocus);
    return box;
}

QString Number(double v) {
    // Up to 12 significant digits without trailing zeros: 0.50 shows as 0.5 and 1500 as 1500.
    return QString::number(v, 'g', 12);
}

// A number as the user's locale or the C locale writes it.
bool ParseNumber(const QString& text, double& value) {
    // The user's locale comes first and wins whenever it can read the text; the C locale is tried
    // only after it fails. If both fail, value is 0 and the result false, so callers must look at
    // the result.
    bool ok = false;
    value = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok)
        value = QLocale::c().toDouble(text.trimmed(), &ok);
    return ok;
}

// Bit c stands for channel c + 1, the number the user sees: 0x30 has bits 4 and 5 set and gives "5
// 6". No bits give an empty text.
QString ChannelText(std::uint8_t channels) {
    QStringList parts;
    for (int c = 0; c < kChannelCount; ++c) {
        if (channels & (1u << unsigned(c)))
            parts << QString::number(c + 1);
    }
    return parts.join(u' ');
}

// The reverse of ChannelText: "5 6" sets 1 << 4 and 1 << 5, together 0x30. Spaces, commas and
// semicolons separate in any mix, a repeated number sets the same bit again, and an empty text is
// valid and means no channels. On false, channels may already hold the numbers before the bad one,
// so it must not be used.
bool ParseChannels(const QString& text, std::uint8_t& channels) {
    channels = 0;
    for (const QString& part :
         text.split(QRegularExpression(QStringLiteral("[ ,;]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || n < 1 || n > kChannelCount)
            return false;
        channels |= std::uint8_t(1u << unsigned(n - 1));
    }
    return true;
}

QTableWidget* MakeTable(QWidget* parent, const QStringList& headers) {
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Has to follow the call for all columns, which would otherwise set the last one back to
    // fitting its contents.
    table->horizontalHeader()->setSectionResizeMode(int(headers.size()) - 1, QHeaderView::Stretch);
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    table->setWordWrap(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    return table;
}

QTableWidgetItem* ReadOnly(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    item->setToolTip(text);  // cells are elided
    return item;
}

}  // namespace

// The tabs are built before anything is loaded, because LoadLimits and LoadRules write straight
// into their widgets.
SafetyView::SafetyView(CommandGate& gate, AlarmMonitor& monitor, QWidget* parent)
    : QDialog(parent), m_gate(gate), m_monitor(monitor) {
    setWindowTitle(QStringLiteral("Safety"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_tabs->addTab(BuildLimitsTab(), QStringLiteral("Limits"));
    m_tabs->addTab(BuildRulesTab(), QStringLiteral("Alarm rules"));
    m_tabs->addTab(BuildAlarmsTab(), QStringLiteral("Alarms"));
    m_tabs->addTab(BuildHistoryTab(), QStringLiteral("Commands"));
    layout->addWidget(m_tabs);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so the box reports its click as rejected.
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::close);
    m_labButton = close->addButton(QStringLiteral("Lab network..."), QDialogButtonBox::ActionRole);
    m_labButton->setVisible(false);
    // The opener is looked up at the click, so it can be set or replaced long after this
    // connection is made.
    connect(m_labButton, &QPushButton::clicked, this, [this] {
        if (m_labOpen)
            m_labOpen();
    });
    layout->addWidget(close);
    resize(720, 460);

    // Changes that arrive while the view is hidden are skipped without loss: showEvent fills both
    // lists from the full data.
    connect(&m_monitor, &AlarmMonitor::alarmsChanged, this, [this] {
        if (isVisible())
            FillAlarms();
    });
    connect(&m_gate, &CommandGate::commandRecorded, this, [this] {
        if (isVisible())
            FillHistory();
    });
    LoadLimits();
    LoadRules();
}

QWidget* SafetyView::BuildLimitsTab() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    m_limitTable = MakeTable(page, {QStringLiteral("Channel"), QStringLiteral("Highest amplitude"),
                                    QStringLiteral("Highest frequency [Hz]")});
    // Row c is the channel with index c in the limit arrays; only the label counts from 1.
    m_limitTable->setRowCount(kChannelCount);
    for (int c = 0; c < kChannelCount; ++c) {
        m_limitTable->setItem(c, 0, ReadOnly(QStringLiteral("CH%1").arg(c + 1)));
        // The driver's own maximum is the top of the range, so a limit can lower what a channel
        // may do but not raise it above the driver.
        m_maxAmplitude[c] = NumberBox(m_limitTable, 0, DriverMaxAmplitude(c), QStringLiteral("V"));
        m_limitTable->setCellWidget(c, 1, m_maxAmplitude[c]->Box());
        m_maxFrequency[c] = NumberBox(m_limitTable, 0, DriverMaxFrequency(c), QStringLiteral("Hz"));
        m_limitTable->setCellWidget(c, 2, m_maxFrequency[c]->Box());
    }
    layout->addWidget(m_limitTable);
    auto* form = new QFormLayout;
    m_targetCeiling = NumberBox(page, 0, 10000000, QString());
    form->addRow(QStringLiteral("Regulation target ceiling"), m_targetCeiling->Box());
    // Index 0 is closed and index 1 open; LoadLimits and ApplyLimits rely on this order.
    for (int v = 0; v < 2; ++v) {
        m_valveSafe[v] = new QComboBox(page);
        m_valveSafe[v]->addItems({QStringLiteral("closed"), QStringLiteral("open")});
        m_valveSafe[v]->setFocusPolicy(Qt::StrongFocus);
        form->addRow(QStringLiteral("Valve %1 safe position").arg(v + 1), m_valveSafe[v]);
    }
    layout->addLayout(form);
    m_apiBox = new QCheckBox(
        QStringLiteral("Let scripts drive the board (automation interface, this computer only)"),
        page);
    m_apiBox->setToolTip(QStringLiteral(
        "Scripts pass the same limits and owners as the window. Kept for the next start."));
    m_apiBox->setVisible(false);
    // Runs on a change of the box by the user. Code that only updates the display blocks the
    // signal first, otherwise showing the state would switch the interface.
    connect(m_apiBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_apiTurn)
            return;
        const QString error = m_apiTurn(on);
        const QSignalBlocker quiet(m_apiBox);
        // The box shows what isOn reports, not what was clicked. If turning on fails, isOn gives
        // false, the tick disappears again and the error follows.
        m_apiBox->setChecked(m_apiIsOn());
        if (!error.isEmpty())
            ShowError(QStringLiteral("The automation interface did not start: ") + error);
    });
    layout->addWidget(m_apiBox);
    auto* apply = new QPushButton(QStringLiteral("Apply limits"), page);
    apply->setAutoDefault(false);
    // ShowError ignores an empty text, so a successful apply shows no message.
    connect(apply, &QPushButton::clicked, this, [this] { ShowError(ApplyLimits()); });
    layout->addWidget(apply, 0, Qt::AlignRight);
    return page;
}

QWidget* SafetyView::BuildRulesTab() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    m_ruleTable = MakeTable(
        page, {QStringLiteral("Low"), QStringLiteral("High"), QStringLiteral("Hysteresis"),
               QStringLiteral("Hold [ms]"), QStringLiteral("Action"), QStringLiteral("Channels")});
    // Sensor kind 0 has no row, so kind k sits in row k - 1. LoadRules and ApplyAlarms use the
    // same shift.
    m_ruleTable->setRowCount(kSensorKindCount - 1);
    QStringList rows;
    for (int k = 1; k < kSensorKindCount; ++k) {
        const auto kind = static_cast<SensorKind>(k);
        const QString unit = QuantityUnit(kind);
        rows << (unit.isEmpty() ? QuantityLabel(kind)
                                : QStringLiteral("%1 [%2]").arg(QuantityLabel(kind), unit));
        // The action is a widget in the cell, not an item, so it is read through cellWidget(). The
        // other cells get their items in LoadRules.
        m_ruleTable->setCellWidget(k - 1, kAction, ActionBox(m_ruleTable));
    }
    m_ruleTable->setVerticalHeaderLabels(rows);
    m_ruleTable->verticalHeader()->setVisible(true);
    layout->addWidget(m_ruleTable);
    layout->addWidget(new QLabel(
        QStringLiteral("Empty: no threshold. Channels for \"channels off\", e.g. \"5 6\"."), page));
    auto* form = new QFormLayout;
    m_noDataMs = NumberBox(page, 100, 600000, QStringLiteral("ms"));
    form->addRow(QStringLiteral("No data after"), m_noDataMs->Box());
    m_noDataAction = ActionBox(page);
    form->addRow(QStringLiteral("No data action"), m_noDataAction);
    m_portLostAction = ActionBox(page);
    form->addRow(QStringLiteral("Lost port action"), m_portLostAction);
    layout->addLayout(form);
    auto* apply = new QPushButton(QStringLiteral("Apply alarm rules"), page);
    apply->setAutoDefault(false);
    connect(apply, &QPushButton::clicked, this, [this] { ShowError(ApplyAlarms()); });
    layout->addWidget(apply, 0, Qt::AlignRight);
    return page;
}

QWidget* SafetyView::BuildAlarmsTab() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    m_alarmTable = MakeTable(
        page, {QStringLiteral("#"), QStringLiteral("Raised"), QStringLiteral("Kind"),
               QStringLiteral("Action"), QStringLiteral("Acknowledged"), QStringLiteral("Alarm")});
    m_alarmTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_alarmTable);
    auto* acknowledge = new QPushButton(QStringLiteral("Acknowledge all"), page);
    acknowledge->setAutoDefault(false);
    // The click goes straight to the monitor; the table changes when alarmsChanged comes back.
    connect(acknowledge, &QPushButton::clicked, &m_monitor, &AlarmMonitor::AcknowledgeAll);
    layout->addWidget(acknowledge, 0, Qt::AlignRight);
    return page;
}

QWidget* SafetyView::BuildHistoryTab() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    m_historyTable =
        MakeTable(page, {QStringLiteral("Time"), QStringLiteral("Source"), QStringLiteral("By"),
                         QStringLiteral("Command"), QStringLiteral("Verdict")});
    m_historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The sender's name can be an alarm's whole text: a fixed width, elided.
    m_historyTable->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Interactive);
    m_historyTable->setColumnWidth(2, 140);
    layout->addWidget(m_historyTable);
    return page;
}

// Limits are read again at each showing, which drops edits that were not applied. The rules are
// not: edits there outlive closing the view, until Reload.
void SafetyView::showEvent(QShowEvent* event) {
    if (m_apiIsOn) {
        // Without the blocker, setChecked would emit toggled on a difference and turn the
        // interface on or off just because the view was opened.
        const QSignalBlocker quiet(m_apiBox);
        m_apiBox->setChecked(m_apiIsOn());
    }
    LoadLimits();
    FillAlarms();
    FillHistory();
    QDialog::showEvent(event);
}

// Overwrites every edit not yet applied in both tabs, so it belongs after a change of the settings
// in force, not in the middle of editing.
void SafetyView::Reload() {
    LoadLimits();
    LoadRules();
}

void SafetyView::LoadLimits() {
    const SafetyLimits& limits = m_gate.Limits();
    for (int c = 0; c < kChannelCount; ++c) {
        m_maxAmplitude[c]->Show(limits.maxAmplitude[c]);
        m_maxFrequency[c]->Show(limits.maxFrequency[c]);
    }
    m_targetCeiling->Show(limits.targetCeiling);
    for (int v = 0; v < 2; ++v)
        m_valveSafe[v]->setCurrentIndex(limits.valveSafeOpen[v] ? 1 : 0);
}

// Each call puts new items into the cells; the table deletes the ones they replace, so no pointer
// to an item may be kept across a load.
void SafetyView::LoadRules() {
    const AlarmSettings& settings = m_monitor.Settings();
    for (int k = 1; k < kSensorKindCount; ++k) {
        const AlarmRule& rule = settings.rules[k];
        const int row = k - 1;
        // A missing threshold is an empty cell, not 0, since 0 is a valid threshold. ApplyAlarms
        // reads the empty cell back as no threshold.
        m_ruleTable->setItem(row, kLow, new QTableWidgetItem(rule.hasLow ? Number(rule.low) : ""));
        m_ruleTable->setItem(row, kHigh,
                             new QTableWidgetItem(rule.hasHigh ? Number(rule.high) : ""));
        m_ruleTable->setItem(row, kHysteresis, new QTableWidgetItem(Number(rule.hysteresis)));
        m_ruleTable->setItem(row, kHold, new QTableWidgetItem(QString::number(rule.holdMs)));
        // The cast is unchecked and holds because BuildRulesTab puts an ActionBox into this column
        // of each row.
        static_cast<QComboBox*>(m_ruleTable->cellWidget(row, kAction))
            ->setCurrentIndex(int(rule.action));
        m_ruleTable->setItem(row, kChannels, new QTableWidgetItem(ChannelText(rule.channels)));
    }
    m_noDataMs->Show(settings.noDataMs);
    m_noDataAction->setCurrentIndex(int(settings.noDataAction));
    m_portLostAction->setCurrentIndex(int(settings.portLostAction));
}

void SafetyView::SetLabOpener(std::function<void()> open) {
    m_labOpen = std::move(open);
    // An empty function hides the button again.
    m_labButton->setVisible(static_cast<bool>(m_labOpen));
}

void SafetyView::SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool)> turn) {
    m_apiIsOn = std::move(isOn);
    m_apiTurn = std::move(turn);
    const QSignalBlocker quiet(m_apiBox);
    // isOn is called right here, so it must be a callable function, and the interface behind it
    // must be ready to answer.
    m_apiBox->setChecked(m_apiIsOn());
    m_apiBox->setVisible(true);
}

// The entries keep themselves in range, so nothing is refused here and the result is always empty.
// It has the same form as ApplyAlarms so that both buttons can pass it to ShowError.
QString SafetyView::ApplyLimits() {
    SafetyLimits limits;
    for (CValueEntry* entry : m_maxAmplitude)
        entry->Commit();
    for (CValueEntry* entry : m_maxFrequency)
        entry->Commit();
    // All entries are committed before the first value is read, so the limits are collected from
    // one settled state of the form.
    m_targetCeiling->Commit();
    for (int c = 0; c < kChannelCount; ++c) {
        limits.maxAmplitude[c] = m_maxAmplitude[c]->Value();
        limits.maxFrequency[c] = m_maxFrequency[c]->Value();
    }
    limits.targetCeiling = m_targetCeiling->Value();
    for (int v = 0; v < 2; ++v)
        limits.valveSafeOpen[v] = m_valveSafe[v]->currentIndex() == 1;
    m_gate.SetLimits(limits);  // brings running values down at once
    // Stores what the gate now reports rather than the local copy, so the stored limits are those
    // in force. The board's identity is asked for at this moment; without a callback it is empty.
    SaveSafetyLimits(m_gate.Limits(), m_settingsBoard ? m_settingsBoard() : QString());
    return {};
}

// All or nothing: the first bad cell returns its message before SetSettings, so the monitor keeps
// its old rules and nothing is stored. The user's entries stay in the table to be corrected.
QString SafetyView::ApplyAlarms() {
    // Starts from the settings in force, so whatever has no field here, such as the rule of kind
    // 0, is carried over unchanged.
    AlarmSettings settings = m_monitor.Settings();
    for (int k = 1; k < kSensorKindCount; ++k) {
        const int row = k - 1;
        const QString name = QuantityLabel(static_cast<SensorKind>(k));
        AlarmRule rule;
        // A cell without an item reads as empty, the same as a cleared one.
        auto text = [this, row](int column) {
            const QTableWidgetItem* item = m_ruleTable->item(row, column);
            return item != nullptr ? item->text().trimmed() : QString();
        };
        rule.hasLow = !text(kLow).isEmpty();
        rule.hasHigh = !text(kHigh).isEmpty();
        // Only a filled cell is parsed, so an empty threshold is not reported as a bad number.
        if ((rule.hasLow && !ParseNumber(text(kLow), rule.low)) ||
            (rule.hasHigh && !ParseNumber(text(kHigh), rule.high))) {
            return QStringLiteral(
                       "The threshold of %1 is not a number; enter a number or leave "
                       "it empty.")
                .arg(name);
        }
        // Equal thresholds are refused as well: 5 and 5 fails, 5 and 6 passes. With one of the two
        // missing there is nothing to compare.
        if (rule.hasLow && rule.hasHigh && rule.low >= rule.high)
            return QStringLiteral("The low threshold of %1 must be below its high one.").arg(name);
        // An empty cell is accepted and leaves the hysteresis a new AlarmRule starts with.
        if (!text(kHysteresis).isEmpty() &&
            (!ParseNumber(text(kHysteresis), rule.hysteresis) || rule.hysteresis < 0)) {
            return QStringLiteral("The hysteresis of %1 must be a number of 0 or more.").arg(name);
        }
        // ok stays false for an empty cell, as toInt is not called then; that is why the check
        // below also looks at the text. Empty gives 0 and "250" gives 250, while "2.5" fails in
        // toInt and "-1" fails the test for a negative value.
        bool ok = false;
        rule.holdMs = text(kHold).isEmpty() ? 0 : text(kHold).toInt(&ok);
        if ((!ok && !text(kHold).isEmpty()) || rule.holdMs < 0)
            return QStringLiteral("The hold time of %1 must be 0 ms or more.").arg(name);
        rule.action = static_cast<AlarmAction>(
            static_cast<QComboBox*>(m_ruleTable->cellWidget(row, kAction))->currentIndex());
        if (!ParseChannels(text(kChannels), rule.channels))
            return QStringLiteral("The channels of %1 must be numbers 1 to 6.").arg(name);
        // Goes into the local copy only; a later row can still fail.
        settings.rules[k] = rule;
    }
    m_noDataMs->Commit();
    settings.noDataMs = m_noDataMs->Value();
    settings.noDataAction = static_cast<AlarmAction>(m_noDataAction->currentIndex());
    settings.portLostAction = static_cast<AlarmAction>(m_portLostAction->currentIndex());
    m_monitor.SetSettings(settings);
    // As with the limits, the settings are read back from the monitor, so what is stored is what
    // it holds after the call.
    SaveAlarmSettings(m_monitor.Settings(), m_settingsBoard ? m_settingsBoard() : QString());
    return {};
}

void SafetyView::ShowError(const QString& text) {
    if (!text.isEmpty()) {
        Prompts().MessageBox(this, text, QStringLiteral("Safety"), QMessageBox::Warning,
                             QMessageBox::Ok);
    }
}

void SafetyView::FillAlarms() {
    const auto& alarms = m_monitor.Alarms();
    // The row count is set first because setItem ignores rows outside the table; shrinking it also
    // removes rows left from a longer list.
    m_alarmTable->setRowCount(int(alarms.size()));
    int row = 0;
    // Newest first.
    for (auto it = alarms.rbegin(); it != alarms.rend(); ++it, ++row) {
        const SafetyAlarm& a = *it;
        m_alarmTable->setItem(row, 0, ReadOnly(QString::number(a.id)));
        m_alarmTable->setItem(row, 1,
                              ReadOnly(a.raisedAt.toString(QStringLiteral("dd.MM. HH:mm:ss"))));
        m_alarmTable->setItem(row, 2, ReadOnly(AlarmKindName(a.kind)));
        m_alarmTable->setItem(row, 3, ReadOnly(AlarmActionName(a.action)));
        // Three cases: not acknowledged shows "waiting", acknowledged with a valid time shows that
        // time, and acknowledged without one shows "not needed".
        m_alarmTable->setItem(row, 4,
                              ReadOnly(!a.acknowledged ? QStringLiteral("waiting")
                                       : a.acknowledgedAt.isValid()
                                           ? a.acknowledgedAt.toString(QStringLiteral("HH:mm:ss"))
                                           : QStringLiteral("not needed")));
        m_alarmTable->setItem(row, 5, ReadOnly(a.text));
    }
}

// Rebuilds the whole table for each recorded command while the view is visible, so its cost grows
// with the length of the history.
void SafetyView::FillHistory() {
    const auto& history = m_gate.History();
    m_historyTable->setRowCount(int(history.size()));
    int row = 0;
    // Walks from the back, so the record added last is in row 0.
    for (auto it = history.rbegin(); it != history.rend(); ++it, ++row) {
        const CommandRecord& r = *it;
        m_historyTable->setItem(row, 0, ReadOnly(r.time.toString(QStringLiteral("HH:mm:ss.zzz"))));
        m_historyTable->setItem(row, 1, ReadOnly(SourceName(r.source)));
        m_historyTable->setItem(row, 2, ReadOnly(r.sourceName));
        m_historyTable->setItem(row, 3, ReadOnly(r.text));
        m_historyTable->setItem(
            row, 4,
            ReadOnly(r.verdict.allowed ? QStringLiteral("sent")
                                       : QStringLiteral("refused: ") + r.verdict.text));
    }
}
