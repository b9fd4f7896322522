/*
 * Runs a repeating on/off schedule for each pump channel, driven by one tick timer. A click on a
 * channel's button takes ownership of that channel at the command gate, sends the first phase and
 * notes its start time; each tick then measures the elapsed time against the picker durations and
 * flips the channel when the phase is used up. Whether a channel is in its on or off phase is not
 * stored here but read from the gate's board state. Ownership is held until the user stops the
 * schedule or the gate reports the channel forced off. Durations are read from the controls, so
 * InitDialog must have run before a schedule can start.
 */
#include "gui/pages/TimerPage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>
#include <algorithm>
#include <chrono>

#include "core/CommandGate.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/TimerPageIds.h"
#include "gui/widgets/UserPrompts.h"
#include "link/DeviceLink.h"
#include "link/LinkCommands.h"
#include "settings/SettingsStore.h"

using namespace TimerPageIds;

Q_LOGGING_CATEGORY(lcTimerPage, "pulsaverde.timer")

namespace {

// 23:59:59 in seconds, the longest value both the pickers and the countdown text can show.
constexpr int kLastSecondOfDay = 86399;
constexpr int kRowY[kChannelCount] = {28, 68, 108, 148, 188, 248};
constexpr int kBoxY[kChannelCount] = {9, 49, 89, 129, 169, 229};
constexpr int kBoxHeight[kChannelCount] = {38, 38, 38, 38, 57, 63};

constexpr qint64 kMsPerSecond = 1000;

// Monotonic time, so setting the computer's clock neither shortens nor stretches a running phase.
// Only differences between two readings mean anything.
qint64 SteadyMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The clamp matters because QTime wraps at midnight: 86400 seconds would otherwise show as
// 00:00:00 instead of 23:59:59. Negative values become zero.
QTime DurationToTime(int seconds) {
    // The picker holds one day at most; a longer stored time shows as its longest.
    return QTime(0, 0).addSecs(std::clamp(seconds, 0, kLastSecondOfDay));
}

// Counts the seconds from midnight, so 00:01:30 gives 90. A picker that is not built yet counts as
// zero.
int TimeToDuration(const QTimeEdit* picker) {
    return picker != nullptr ? QTime(0, 0).secsTo(picker->time()) : 0;
}

}  // namespace

CTimerPage::CTimerPage(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent), m_clock(&SteadyMilliseconds) {
    for (QString& text : m_timerText)
        text = QStringLiteral("---");
    m_tickTimer.setInterval(1000);
    // Ticks keep their cadence: one that came early would find a phase a few
    // milliseconds short and give it a whole extra second.
    m_tickTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_tickTimer, &QTimer::timeout, this, &CTimerPage::Tick);
}

void CTimerPage::InitDialog() {
    for (int c = 0; c < kChannelCount; ++c) {
        const int y = kRowY[c];
        m_template.Place(new QGroupBox(QStringLiteral("CH%1").arg(c + 1), this), 0, 7, kBoxY[c],
                         265, kBoxHeight[c]);
        // Header labels, centred over the control below them where it has one.
        const struct {
            const char* text;
            int x;
            int width;
            bool centred;
        } headers[] = {{"On time", 18, 40, true},
                       {"Off time", 82, 40, true},
                       {"Off first", 130, 22, true},
                       {"Status", 168, 30, false},
                       {"Timer", 216, 30, false}};
        for (const auto& header : headers) {
            auto* label = m_template.Place(new QLabel(QString::fromLatin1(header.text), this), 0,
                                           header.x, y - 9, header.width, 8);
            if (header.centred) {
                label->setAlignment(Qt::AlignCenter);
                // The substitute font runs wider: grow about the same centre.
                QRect area = label->geometry();
                const int wanted = label->sizeHint().width();
                if (wanted > area.width()) {
                    // Moves the left edge out by half the missing width, then setWidth places the
                    // right edge. For a label 40 wide that needs 50, the left edge goes 5 to the
                    // left and the right edge ends 5 further right.
                    area.adjust(-(wanted - area.width()) / 2, 0, 0, 0);
                    area.setWidth(wanted);
                    label->setGeometry(area);
                }
            }
        }

        auto makePicker = [this, y](int id, int x) {
            auto* picker = m_template.Place(new QTimeEdit(this), id, x, y, 46, 13);
            picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
            picker->setTimeRange(QTime(0, 0), QTime(23, 59, 59));
            picker->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // One minute stands in the picker only until the stored settings are loaded below.
            picker->setTime(QTime(0, 1));
            return picker;
        };
        m_onTimePicker[c] = makePicker(kOnTimePicker[c], 15);
        m_offTimePicker[c] = makePicker(kOffTimePicker[c], 79);

        m_offFirstBox[c] = m_template.Place(new QCheckBox(this), kOffFirstBox[c], 136, y, 10, 13);

        m_activeButton[c] = m_template.Place(new QPushButton(QStringLiteral("Inactive"), this),
                                             kActiveButton[c], 158, y, 40, 14);
        // A checkable button flips its own state before clicked arrives, so OnActiveClicked has to
        // set the check mark again from m_active on every path. Setting it from code does not emit
        // clicked, so this causes no second call.
        m_activeButton[c]->setCheckable(true);
        connect(m_activeButton[c], &QPushButton::clicked, this, [this, c] { OnActiveClicked(c); });

        m_timerField[c] =
            m_template.Place(new QLabel(m_timerText[c], this), kTimerField[c], 205, y + 2, 40, 8);
        m_timerField[c]->setAlignment(Qt::AlignCenter);
    }

    // Must follow the loop above, since loading skips controls that do not exist yet. The rows
    // then start locked until OnDriverInstalled frees those a driver serves.
    LoadTimerSettings();
    for (int c = 0; c < kChannelCount; ++c) {
        m_offFirstBox[c]->setChecked(m_offFirst[c]);
        SetRowEnabled(c, false);
    }
    m_tickTimer.start();
}

// Read afresh on each tick, so editing a picker while its schedule runs changes the length of the
// current phase.
int CTimerPage::OnDuration(int channel) const {
    return TimeToDuration(m_onTimePicker[channel]);
}

int CTimerPage::OffDuration(int channel) const {
    return TimeToDuration(m_offTimePicker[channel]);
}

// For example 3725 seconds: 3725 / 3600 is 1, 3725 / 60 % 60 is 2 and 3725 % 60 is 5, giving
// 01:02:05.
QString CTimerPage::FormatDuration(int seconds) {
    const int s = std::clamp(seconds, 0, kLastSecondOfDay);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

void CTimerPage::SetRowEnabled(int channel, bool enabled) {
    // The button is built after the row's other controls, so once it exists the pickers and the
    // check box do too.
    if (m_activeButton[channel] == nullptr)
        return;
    const QString why = enabled
                            ? QString()
                            : QStringLiteral(
                                  "No board with a pump driver for CH%1 is connected; connect one "
                                  "with the port list to schedule it.")
                                  .arg(channel + 1);
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_onTimePicker[channel], m_offTimePicker[channel],
                                         m_offFirstBox[channel], m_activeButton[channel]}) {
        control->setEnabled(enabled);
        control->setToolTip(why);
    }
}

// Drivers add up: each one frees its own rows and leaves the others as they are, and only
// kDriverNone locks rows. Indexes are zero-based, so row 4 is CH5 and row 5 is CH6.
void CTimerPage::OnDriverInstalled(int driver) {
    switch (driver) {
        case kDriverNone:
            DisableAllChannels();
            break;
        case kDriverAltis4:
            for (int c = 0; c < 4; ++c)
                SetRowEnabled(c, true);
            break;
        case kDriverAltis:
        case kDriverSalva:
            SetRowEnabled(4, true);
            break;
        case kDriverTovan:
            SetRowEnabled(5, true);
            break;
        default:
            return;
    }
    UpdateData();
}

void CTimerPage::DisableAllChannels() {
    // Running schedules keep running: only the rows are locked.
    for (int c = 0; c < kChannelCount; ++c)
        SetRowEnabled(c, false);
}

void CTimerPage::RefreshControlPage() {
    if (m_pControlPage != nullptr)
        m_pControlPage->RefreshChannelControls();
}

void CTimerPage::SetCommandGate(CommandGate* gate) {
    // Done while m_gate still names the old gate; otherwise a replaced gate could go on ending
    // this page's schedules.
    if (m_gate != nullptr)
        disconnect(m_gate, nullptr, this, nullptr);
    CPageBase::SetCommandGate(gate);
    if (gate != nullptr) {
        connect(gate, &CommandGate::channelsForcedOff, this,
                [this](std::uint8_t channels) { StopSchedules(channels); });
    }
}

// Sends a command only when the board state differs from the wanted one. Callers must have checked
// that a gate is set.
void CTimerPage::Switch(int channel, bool on) {
    if (m_gate->State().IsChannelOn(channel) == on)
        return;
    Submit({on ? BoardCommand::Op::ChannelOn : BoardCommand::Op::ChannelOff, channel, 0,
            SensorKind::None},
           CommandSource::Timer);
}

// Bit 0 of the mask stands for CH1, so 0x21 ends the schedules of CH1 and CH6. No off command is
// sent from here; the schedule is only dropped and its channel released for other sources.
void CTimerPage::StopSchedules(std::uint8_t channels) {
    bool stopped = false;
    for (int c = 0; c < kChannelCount; ++c) {
        if (!m_active[c] || (channels & (1u << unsigned(c))) == 0)
            continue;
        m_active[c] = false;
        stopped = true;
        if (m_activeButton[c] != nullptr) {
            m_activeButton[c]->setText(QStringLiteral("Inactive"));
            m_activeButton[c]->setChecked(false);
        }
        m_timerText[c] = QStringLiteral("---");
        if (m_gate != nullptr)
            m_gate->ReleaseOutput(OutputOwners::ChannelOutput(c), CommandSource::Timer);
        qCInfo(lcTimerPage) << "CH" << c + 1 << "schedule ended by the safety layer";
    }
    if (stopped) {
        RefreshControlPage();
        UpdateData();
    }
}

void CTimerPage::OnActiveClicked(int c) {
    // Without a gate nothing can be switched, so the button's own toggle is undone.
    if (m_gate == nullptr) {
        m_activeButton[c]->setChecked(m_active[c]);
        return;
    }
    const int onDuration = OnDuration(c);
    const int offDuration = OffDuration(c);

    const Output output = OutputOwners::ChannelOutput(c);
    // Ownership is asked for only when starting; a running schedule already holds it.
    if (!m_active[c] && !m_gate->TakeOutput(output, CommandSource::Timer)) {
        // Someone else drives the channel; a schedule would fight it.
        m_activeButton[c]->setChecked(false);
        Prompts().MessageBox(
            this,
            QStringLiteral(
                "CH%1 is driven by the %2 now. Stop that first, then start the schedule.")
                .arg(c + 1)
                .arg(SourceName(m_gate->OwnerOf(output))),
            QStringLiteral("Error"), QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    m_active[c] = !m_active[c];
    if (m_active[c]) {
        m_activeButton[c]->setText(QStringLiteral("Active"));
        m_phaseStart[c] = m_clock();
        // A channel already in its first phase is left alone; the phase still
        // counts from now.
        if (m_offFirstBox[c]->isChecked()) {
            Switch(c, false);
            m_timerText[c] = FormatDuration(offDuration);
        } else {
            Switch(c, true);
            m_timerText[c] = FormatDuration(onDuration);
        }
        qCDebug(lcTimerPage) << "CH" << c + 1 << "schedule started";
    } else {
        m_activeButton[c]->setText(QStringLiteral("Inactive"));
        m_timerText[c] = QStringLiteral("---");
        // Sent even when the channel is off already.
        Submit({BoardCommand::Op::ChannelOff, c, 0, SensorKind::None}, CommandSource::Timer);
        // Released after the off command, so that the command still goes out while the timer owns
        // the channel.
        m_gate->ReleaseOutput(output, CommandSource::Timer);
        qCDebug(lcTimerPage) << "CH" << c + 1 << "schedule stopped";
    }
    m_activeButton[c]->setChecked(m_active[c]);
    RefreshControlPage();
    UpdateData();
}

void CTimerPage::Tick() {
    if (m_gate != nullptr) {
        for (int c = 0; c < kChannelCount; ++c) {
            if (!m_active[c])
                continue;
            const int onDuration = OnDuration(c);
            const int offDuration = OffDuration(c);
            const qint64 now = m_clock();
            const qint64 elapsed = now - m_phaseStart[c];
            // The board's state decides the phase, whoever switched the channel.
            const bool onPhase = m_gate->State().IsChannelOn(c);
            // The start time is kept when someone else switches the channel. With 60 s on and 30 s
            // off, a channel turned off 20 s into its on phase has 10 s of off time left.
            const qint64 remaining = (onPhase ? onDuration : offDuration) * kMsPerSecond - elapsed;
            if (remaining > 0) {
                // Rounded up: the phase ends at the first tick with nothing left.
                const qint64 seconds = (remaining + kMsPerSecond - 1) / kMsPerSecond;
                m_timerText[c] = FormatDuration(static_cast<int>(seconds));
                continue;
            }
            // The new phase counts from this tick, not from the moment the old one was due to end,
            // so a late tick does not shorten it. A duration of zero lasts until the next tick.
            m_phaseStart[c] = now;
            Switch(c, !onPhase);
            // onPhase was read before the switch, so the choice is reversed here: the text shows
            // the full length of the phase now beginning.
            m_timerText[c] = FormatDuration(onPhase ? offDuration : onDuration);
            RefreshControlPage();
            qCDebug(lcTimerPage) << "CH" << c + 1 << (onPhase ? "off" : "on") << "phase";
        }
    }
    UpdateData();
}

void CTimerPage::UpdateData() {
    for (int c = 0; c < kChannelCount; ++c) {
        if (m_timerField[c] != nullptr)
            m_timerField[c]->setText(m_timerText[c]);
    }
}

void CTimerPage::LoadTimerSettings(const QString& board) {
    // Remembered so that SaveTimerSettings writes back under the same board.
    m_settingsBoard = board;
    TimerSettings s;
    ::LoadTimerSettings(s, board);
    for (int c = 0; c < kChannelCount; ++c) {
        if (m_onTimePicker[c] != nullptr)
            m_onTimePicker[c]->setTime(DurationToTime(s.onSeconds[c]));
        if (m_offTimePicker[c] != nullptr) {
            m_offTimePicker[c]->setTime(DurationToTime(s.offSeconds[c]));
        }
        // Kept apart from the check box, which may not exist yet; a starting schedule reads the
        // box itself.
        m_offFirst[c] = s.offFirst[c];
        if (m_offFirstBox[c] != nullptr)
            m_offFirstBox[c]->setChecked(m_offFirst[c]);
    }
}

// The first picker stands for the whole page, as InitDialog builds all rows together. Durations
// are saved as the pickers hold them, so a stored value beyond one day is written back as 86399.
void CTimerPage::SaveTimerSettings() {
    // Without its controls the page holds no durations; writing defaults
    // would overwrite the stored ones.
    if (m_onTimePicker[0] == nullptr)
        return;
    TimerSettings s;
    for (int c = 0; c < kChannelCount; ++c) {
        s.onSeconds[c] = OnDuration(c);
        s.offSeconds[c] = OffDuration(c);
        s.offFirst[c] = m_offFirstBox[c]->isChecked();
    }
    ::SaveTimerSettings(s, m_settingsBoard);
}
