#include "gui/pages/ControlPage.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "board/DriverRanges.h"
#include "core/BoardState.h"
#include "core/CommandGate.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/UpDownButtons.h"
#include "gui/widgets/ValueEntry.h"
#include "link/DeviceLink.h"
#include "link/LinkCommands.h"
#include "settings/SettingsStore.h"

using namespace ControlPageIds;

namespace {

using Range = ValueRange;

constexpr int kFrequencyRowY[kFrequencyGroupCount] = {26, 184, 248};
constexpr int kAmplitudeRowY[kChannelCount] = {52, 82, 112, 142, 209, 273};
constexpr int kShapeLineY[2] = {12, 171};

constexpr int kCh5 = 4;
constexpr int kCh6 = 5;
constexpr int kCh5Group = 1;
constexpr int kCh6Group = 2;

const QString kDriverRange = QStringLiteral("the driver's range");
const QString kSafetyLimit = QStringLiteral("set in Safety");

// One period of each shape, as a level between -1 and 1 at phase t (0..1).
double ShapeLevel(int shape, double t) {
    const double s = std::sin(2.0 * std::numbers::pi * t);
    switch (shape) {
        case 0:
            return s;
        case 1:
        case 2:
            // Flattened crests and troughs.
            return std::clamp(1.6 * s, -1.0, 1.0);
        default:
            // Nearly square, with rounded corners.
            return std::tanh(5.0 * s) / std::tanh(5.0);
    }
}

}  // namespace

CControlPage::CControlPage(QWidget* parent) : CPageBase(CDialogTemplate::DialogFont(), parent) {
    LoadPumpSettings();
}

CControlPage::~CControlPage() {
    SavePumpSettings();
}

QPixmap CControlPage::ShapePicture(int shape) {
    QPixmap picture(16, 16);
    picture.fill(QColor(236, 236, 236));
    QPainter painter(&picture);
    painter.setPen(QPen(Qt::black, 1));
    QPolygon line;
    // x 1..14 is one period; the level spans rows 2..13.
    for (int x = 1; x <= 14; ++x) {
        const double t = (x - 1) / 13.0;
        const int y = static_cast<int>(std::lround(7.5 - 5.5 * ShapeLevel(shape, t)));
        line << QPoint(x, y);
    }
    painter.drawPolyline(line);
    return picture;
}

void CControlPage::BuildRow(ValueRow& row, int* value, int y, const QString& label,
                            const QString& unit, int trackId, int editId, int upDownId) {
    m_template.Place(new QLabel(label, this), 0, 10, y - 10, 80, 8);

    row.value = value;
    row.trackBar = m_template.Place(new QSlider(Qt::Horizontal, this), trackId, 8, y, 192, 13);
    row.trackBar->setTickPosition(QSlider::NoTicks);

    // The up-down sits inside the edit box's right end, as an attached one does.
    row.edit = m_template.Place(new QLineEdit(this), editId, 200, y, 29, 13);
    row.edit->setAlignment(Qt::AlignCenter);
    row.valueEntry = new CValueEntry(row.edit, unit);
    row.upDown = m_template.Place(new CUpDownButtons(this), upDownId, 229, y, 10, 13);
    row.upDown->SetEntry(row.valueEntry);
}

void CControlPage::BuildUnitSwitches() {
    for (int c = 0; c < kChannelCount; ++c) {
        auto* unit = m_template.Place(new QToolButton(this), 0, 200, kAmplitudeRowY[c] - 10, 39, 9);
        unit->setCheckable(true);
        unit->setText(QStringLiteral("V"));
        unit->setToolTip(QStringLiteral("Set CH%1 in volts or in µl/min (through its curve, or "
                                        "closed loop on its paired sensor)")
                             .arg(c + 1));
        connect(unit, &QToolButton::toggled, this, [this, unit, c](bool flow) {
            unit->setText(flow ? QStringLiteral("µl/min") : QStringLiteral("V"));
            emit flowUnitChosen(c, flow);
        });
        m_unitSwitch[c] = unit;
    }
}

bool CControlPage::FlowUnit(int channel) const {
    return channel >= 0 && channel < kChannelCount && m_unitSwitch[channel] != nullptr &&
           m_unitSwitch[channel]->isChecked();
}

void CControlPage::InitDialog() {
    m_template.Place(new QGroupBox(QStringLiteral("CH1-CH4"), this), 0, 7, 7, 265, 156);
    m_template.Place(new QGroupBox(QStringLiteral("CH5"), this), 0, 6, 165, 266, 62);
    m_template.Place(new QGroupBox(QStringLiteral("CH6"), this), 0, 6, 230, 266, 62);

    for (int g = 0; g < kFrequencyGroupCount; ++g) {
        BuildRow(m_frequencyRow[g], &m_frequency[g], kFrequencyRowY[g], QStringLiteral("Frequency"),
                 QStringLiteral("Hz"), kFrequencyTrackBar[g], kFrequencyEdit[g],
                 kFrequencyUpDown[g]);
        m_frequencyRow[g].frequency = true;
        m_frequencyRow[g].index = g;
    }
    for (int c = 0; c < kChannelCount; ++c) {
        const QString label =
            c < 4 ? QStringLiteral("Amplitude CH%1").arg(c + 1) : QStringLiteral("Amplitude");
        BuildRow(m_amplitudeRow[c], &m_amplitude[c], kAmplitudeRowY[c], label, QStringLiteral("V"),
                 kAmplitudeTrackBar[c], kAmplitudeEdit[c], kAmplitudeUpDown[c]);
        m_amplitudeRow[c].index = c;
        auto* button = m_template.Place(new QPushButton(QStringLiteral("off"), this),
                                        kOnOffButton[c], 245, kAmplitudeRowY[c], 22, 14);
        connect(button, &QPushButton::clicked, this, [this, c] { OnOnOffClicked(c); });
    }
    BuildUnitSwitches();

    // Ranges and positions first, then the notifications. A stored value
    // outside the prepared range stays as loaded until the track bar first
    // paints or a driver sets the row's range: a kv-Salva reported at start
    // keeps a stored CH5 frequency below 50.
    auto prepare = [](ValueRow& row, Range range) {
        row.trackBar->setRange(range.minimum, range.maximum);
        row.trackBar->setValue(*row.value);
        row.valueEntry->SetRange(range.minimum, range.maximum, kDriverRange);
        row.valueEntry->Show(*row.value);
    };
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        prepare(m_frequencyRow[g], kFrequencyRange[g]);
    for (int c = 0; c < kChannelCount; ++c)
        prepare(m_amplitudeRow[c], kAmplitudeRange[c]);
    auto wire = [this](ValueRow& row) {
        connect(row.trackBar, &QSlider::valueChanged, this,
                [this, &row] { CopyTrackBarToValue(row); });
        connect(row.valueEntry, &CValueEntry::applied, this,
                [this, &row](int value) { OnValueApplied(row, value); });
        row.trackBar->installEventFilter(this);
    };
    for (ValueRow& row : m_frequencyRow)
        wire(row);
    for (ValueRow& row : m_amplitudeRow)
        wire(row);

    for (ValueRow& row : m_frequencyRow)
        SetRowEnabled(row, WhyLocked(0, true));
    for (int c = 0; c < kChannelCount; ++c) {
        SetRowEnabled(m_amplitudeRow[c], WhyLocked(c, true));
        OnOffButton(c)->setEnabled(false);
    }

    for (int group = 0; group < 2; ++group) {
        auto* label = m_template.Place(new QLabel(QStringLiteral("Shape"), this), 0, 120,
                                       kShapeLineY[group], 40, 12);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The two groups share the page, so each needs its own exclusive set.
        m_shapeGroup[group] = new QButtonGroup(this);
        for (int shape = 0; shape < 4; ++shape) {
            auto* button = m_template.Place(new QRadioButton(this), kShapeButton[group][shape],
                                            165 + 24 * shape, kShapeLineY[group], 24, 12);
            button->setIcon(QIcon(ShapePicture(shape)));
            button->setIconSize(QSize(16, 16));
            m_shapeGroup[group]->addButton(button, shape);
            // clicked, not toggled: clicking the checked shape sends it again,
            // and checking it from code sends nothing.
            connect(button, &QRadioButton::clicked, this,
                    [this, group, shape] { OnShapeClicked(group, shape); });
        }
        SetShapeGroupEnabled(group, WhyLocked(0, true));
        CheckFirstShape(group);
    }
    ShowBoardState();
}

void CControlPage::SetRowRange(ValueRow& row, int minimum, int maximum) {
    {
        // Setting the range would otherwise report the old position, clamped,
        // before the value is set.
        const QSignalBlocker blocker(row.trackBar);
        row.trackBar->setRange(minimum, maximum);
        row.trackBar->setValue(*row.value);
    }
    CopyTrackBarToValue(row);
}

void CControlPage::SetRowEnabled(ValueRow& row, const QString& whyNot) {
    const bool enabled = whyNot.isEmpty();
    row.trackBar->setEnabled(enabled);
    row.edit->setEnabled(enabled);
    // The up-down goes with its row: left enabled it would change a value the
    // row shows as unusable.
    row.upDown->setEnabled(enabled);
    row.trackBar->setToolTip(whyNot);
    row.upDown->setToolTip(whyNot);
    row.valueEntry->SetWhyDisabled(whyNot);
}

void CControlPage::TakeValue(ValueRow& row, int value) {
    if (!m_followingState) {
        if (value != *row.value)
            row.pending = true;
        row.entry = value;
    }
    *row.value = value;
}

void CControlPage::CopyTrackBarToValue(ValueRow& row) {
    TakeValue(row, row.trackBar->value());
    row.valueEntry->Show(*row.value);
}

void CControlPage::OnValueApplied(ValueRow& row, int value) {
    // The entry keeps to the track bar's range; the loop sends it as the
    // arrows' steps go.
    TakeValue(row, value);
    row.trackBar->setValue(*row.value);
    if (row.trackBar->value() != *row.value)
        CopyTrackBarToValue(row);
}

void CControlPage::EnterFrequency(int group, int value) {
    if (group >= 0 && group < kFrequencyGroupCount) {
        m_frequency[group] = value;
        m_frequencyRow[group].entry = value;
        m_frequencyRow[group].pending = true;
    }
}

void CControlPage::EnterAmplitude(int channel, int value) {
    if (channel >= 0 && channel < kChannelCount) {
        m_amplitude[channel] = value;
        m_amplitudeRow[channel].entry = value;
        m_amplitudeRow[channel].pending = true;
    }
}

QPushButton* CControlPage::OnOffButton(int channel) const {
    return Item<QPushButton>(kOnOffButton[channel]);
}

void CControlPage::OnOnOffClicked(int channel) {
    if (m_gate == nullptr)
        return;
    // A click that raced a lock (the button was still enabled) changes nothing.
    if (OwnerOf(channel) == CommandSource::Manual && ChannelUsable(channel)) {
        const bool on = m_state != nullptr && m_state->IsChannelOn(channel);
        Submit({on ? BoardCommand::Op::ChannelOff : BoardCommand::Op::ChannelOn, channel, 0,
                SensorKind::None},
               CommandSource::Manual);
    }
    RefreshChannelControls();
}

void CControlPage::OnShapeClicked(int group, int shape) {
    Submit({BoardCommand::Op::SetShape, group, shape, SensorKind::None}, CommandSource::Manual);
}

void CControlPage::SetCommandGate(CommandGate* gate) {
    if (m_gate != nullptr) {
        disconnect(m_gate, nullptr, this, nullptr);
        disconnect(&m_gate->Owners(), nullptr, this, nullptr);
        disconnect(m_state, nullptr, this, nullptr);
    }
    CPageBase::SetCommandGate(gate);
    m_state = gate != nullptr ? &gate->State() : nullptr;
    if (gate == nullptr) {
        ShowBoardState();
        RefreshChannelControls();
        return;
    }
    connect(&gate->Owners(), &OutputOwners::ownerChanged, this,
            &CControlPage::RefreshChannelControls);
    connect(m_state, &BoardState::changed, this, &CControlPage::ShowBoardState);
    ShowBoardState();
    RefreshChannelControls();
    SetSafetyLimits(gate->Limits());
    connect(gate, &CommandGate::limitsChanged, this, &CControlPage::SetSafetyLimits);
}

std::optional<int> CControlPage::KnownValue(const ValueRow& row) const {
    if (m_state == nullptr)
        return std::nullopt;
    return row.frequency ? m_state->Frequency(row.index) : m_state->Amplitude(row.index);
}

int CControlPage::SwitchOnValue(const ValueRow& row) const {
    return row.frequency ? m_gate->SwitchOnFrequency(row.index)
                         : m_gate->SwitchOnAmplitude(row.index);
}

void CControlPage::ShowBoardState() {
    if (m_shapeGroup[0] == nullptr)
        return;
    // Moves the row without making the value the user's.
    auto show = [this](ValueRow& row, int value) {
        if (value == *row.value)
            return;
        m_followingState = true;
        row.trackBar->setValue(value);
        if (*row.value != row.trackBar->value())
            CopyTrackBarToValue(row);
        m_followingState = false;
    };
    auto follow = [this, &show](ValueRow& row) {
        const std::optional<int> known = KnownValue(row);
        if (known == row.seen)
            return;
        const bool wasKnown = row.seen.has_value();
        row.seen = known;
        if (!known.has_value()) {
            // A new board, or none: it was told nothing, and the row shows the
            // user's entry again (not what another sender told the old one).
            if (wasKnown) {
                row.pending = true;
                show(row, row.entry);
            }
            return;
        }
        // The board's value is the latest word, whoever said it: an edit not
        // sent yet is overtaken by it.
        row.pending = false;
        row.refused = -1;
        show(row, *known);
    };
    for (ValueRow& row : m_frequencyRow)
        follow(row);
    for (ValueRow& row : m_amplitudeRow)
        follow(row);
    // A shape another sender chose shows too; checking from code sends nothing.
    for (int group = 0; group < 2; ++group) {
        const std::optional<int> shape = m_state != nullptr ? m_state->Shape(group) : std::nullopt;
        if (shape.has_value() && m_shapeGroup[group]->button(*shape) != nullptr)
            m_shapeGroup[group]->button(*shape)->setChecked(true);
    }
    ShowChannelStates();
}

void CControlPage::SendValues() {
    if (m_gate == nullptr || !m_gate->Link().IsBoardConnected()) {
        // Nothing to drive; the rows' values go out once a board is there.
        for (ValueRow& row : m_frequencyRow)
            row.pending = true;
        for (ValueRow& row : m_amplitudeRow)
            row.pending = true;
        return;
    }
    const ILinkCommands& link = m_gate->Link();
    bool installed[5] = {};
    for (int d = kDriverAltis4; d <= kDriverTovan; ++d)
        installed[d] = link.IsDriverInstalled(d);
    // A value outside the driver's range goes out as the range's end, as the
    // link itself would cut it.
    for (int g = 0; g < kFrequencyGroupCount; ++g) {
        const ValueRange range = FrequencyRangeFor(installed, g);
        if (range.IsEmpty())
            continue;  // no driver: nothing on the board hears it
        Offer(m_frequencyRow[g],
              {BoardCommand::Op::SetFrequency, g,
               std::clamp(m_frequency[g], range.minimum, range.maximum), SensorKind::None});
    }
    for (int c = 0; c < kChannelCount; ++c) {
        const ValueRange range = AmplitudeRangeFor(installed, c);
        if (range.IsEmpty())
            continue;
        Offer(m_amplitudeRow[c],
              {BoardCommand::Op::SetAmplitude, c,
               std::clamp(m_amplitude[c], range.minimum, range.maximum), SensorKind::None});
    }
}

void CControlPage::Offer(ValueRow& row, const BoardCommand& command) {
    if (!row.pending)
        return;
    // The board has it already, or is told it with the channel's switch-on.
    if (command.value == KnownValue(row).value_or(SwitchOnValue(row))) {
        row.pending = false;
        return;
    }
    if (command.value == row.refused)
        return;
    // A channel someone else drives whole gets the value once it is given
    // back; asking meanwhile would only put a refusal on the record.
    if (RowHeldWhole(row))
        return;
    // A refusal for the owners stays quiet all the same: the user did
    // nothing here, and the value is offered again once the owners change.
    const Verdict verdict = m_gate->Submit(command, CommandSource::Manual);
    row.refused = verdict.allowed ? -1 : command.value;
    if (verdict.allowed)
        row.pending = false;
    else if (verdict.reason != Verdict::Reason::Owner)
        emit commandRefused(verdict.text);
}

void CControlPage::SetShapeGroupEnabled(int group, const QString& whyNot) {
    for (int shape = 0; shape < 4; ++shape) {
        GetDlgItem(kShapeButton[group][shape])->setEnabled(whyNot.isEmpty());
        GetDlgItem(kShapeButton[group][shape])->setToolTip(whyNot);
    }
}

void CControlPage::CheckFirstShape(int group) {
    // Checking from code emits no clicked(): nothing goes to the board.
    m_shapeGroup[group]->button(0)->setChecked(true);
}

void CControlPage::OnDriverInstalled(int driver) {
    if (m_shapeGroup[0] == nullptr)
        return;  // no controls yet
    switch (driver) {
        case kDriverNone:
            DisableAllChannels();
            return;
        case kDriverAltis4:
            SetRowRange(m_frequencyRow[0], kFrequencyRange[0].minimum, kFrequencyRange[0].maximum);
            CheckFirstShape(0);
            break;
        case kDriverAltis:
            SetRowRange(m_frequencyRow[kCh5Group], kFrequencyRange[kCh5Group].minimum,
                        kFrequencyRange[kCh5Group].maximum);
            SetRowRange(m_amplitudeRow[kCh5], kAmplitudeRange[kCh5].minimum,
                        kAmplitudeRange[kCh5].maximum);
            CheckFirstShape(1);
            m_ch5Driver = driver;
            break;
        case kDriverSalva:
            SetRowRange(m_frequencyRow[kCh5Group], kSalvaFrequencyRange.minimum,
                        kSalvaFrequencyRange.maximum);
            TakeValue(m_amplitudeRow[kCh5],
                      std::min(m_amplitude[kCh5], kSalvaAmplitudeRange.maximum));
            SetRowRange(m_amplitudeRow[kCh5], kSalvaAmplitudeRange.minimum,
                        kSalvaAmplitudeRange.maximum);
            // This driver takes no shape; the check marks stay as they are.
            m_ch5Driver = driver;
            break;
        case kDriverTovan:
            break;
        default:
            return;
    }
    m_reported[driver] = true;
    ApplyLimitRanges();
    RefreshChannelControls();
}

void CControlPage::SetSafetyLimits(const SafetyLimits& limits) {
    m_limits = limits;
    for (ValueRow& row : m_frequencyRow)
        row.refused = -1;
    for (ValueRow& row : m_amplitudeRow)
        row.refused = -1;
    ApplyLimitRanges();
}

void CControlPage::ApplyLimitRanges() {
    if (m_shapeGroup[0] == nullptr)
        return;
    // The drivers as the rows were prepared: on CH5 the last one reported.
    bool installed[5] = {};
    installed[kDriverAltis4] = m_reported[kDriverAltis4];
    installed[kDriverTovan] = m_reported[kDriverTovan];
    if (m_ch5Driver != kDriverNone)
        installed[m_ch5Driver] = true;
    // Only rows whose range changes are touched: the others keep their values
    // as they are until they paint.
    auto cap = [this](ValueRow& row, ValueRange range, int limit) {
        if (range.IsEmpty())
            return;
        const int maximum = std::max(range.minimum, std::min(range.maximum, limit));
        // The entry keeps the two apart to say which one a typed value met.
        row.valueEntry->SetRange(range.minimum, range.maximum, kDriverRange);
        row.valueEntry->SetLimit(limit, kSafetyLimit);
        if (row.trackBar->minimum() != range.minimum || row.trackBar->maximum() != maximum)
            SetRowRange(row, range.minimum, maximum);
    };
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        cap(m_frequencyRow[g], FrequencyRangeFor(installed, g), m_limits.FrequencyLimit(g));
    for (int c = 0; c < kChannelCount; ++c)
        cap(m_amplitudeRow[c], AmplitudeRangeFor(installed, c), m_limits.maxAmplitude[c]);
}

void CControlPage::DisableAllChannels() {
    std::fill(std::begin(m_reported), std::end(m_reported), false);
    m_ch5Driver = kDriverNone;
    RefreshChannelControls();
}

CommandSource CControlPage::OwnerOf(int channel) const {
    return m_gate != nullptr ? m_gate->OwnerOf(OutputOwners::ChannelOutput(channel))
                             : CommandSource::Manual;
}

bool CControlPage::ChannelUsable(int channel) const {
    // Reported drivers alone are not enough: the port may have gone since
    // (lost, or left), which the link tells at once by forgetting its name.
    if (m_pDeviceLink != nullptr && m_pDeviceLink->portName.isEmpty())
        return false;
    if (channel < 4)
        return m_reported[kDriverAltis4];
    if (channel == kCh5)
        return m_reported[kDriverAltis] || m_reported[kDriverSalva];
    return m_reported[kDriverTovan];
}

bool CControlPage::RowHeldWhole(const ValueRow& row) const {
    if (!row.frequency)
        return ChannelHeldWhole(row.index);
    const int first = row.index == 0 ? 0 : row.index + 3;
    const int last = row.index == 0 ? 3 : first;
    for (int c = first; c <= last; ++c) {
        if (ChannelHeldWhole(c))
            return true;
    }
    return false;
}

QString CControlPage::WhyLocked(int channel, bool values) const {
    if (!ChannelUsable(channel)) {
        const bool anyDriver = std::any_of(std::begin(m_reported), std::end(m_reported),
                                           [](bool reported) { return reported; });
        const bool portGone = m_pDeviceLink != nullptr && m_pDeviceLink->portName.isEmpty();
        if (portGone || !anyDriver) {
            return QStringLiteral(
                       "No board is connected; connect one with the port list to "
                       "set CH%1.")
                .arg(channel + 1);
        }
        return QStringLiteral(
                   "This board has no pump driver for CH%1; fit one and connect again to use it.")
            .arg(channel + 1);
    }
    const CommandSource owner = OwnerOf(channel);
    // A schedule switches its channel; its values stay the user's.
    if (owner == CommandSource::Manual || (values && owner == CommandSource::Timer))
        return {};
    return HeldText(OutputOwners::ChannelOutput(channel), owner);
}

bool CControlPage::ChannelHeldWhole(int channel) const {
    const CommandSource owner = OwnerOf(channel);
    return owner != CommandSource::Manual && owner != CommandSource::Timer;
}

void CControlPage::RefreshChannelControls() {
    // Owners changed, say: a value refused before may pass now.
    for (ValueRow& row : m_frequencyRow)
        row.refused = -1;
    for (ValueRow& row : m_amplitudeRow)
        row.refused = -1;
    if (m_shapeGroup[0] == nullptr)
        return;
    // A frequency or shape group is usable while no channel in it is held
    // whole; the first one that is says why.
    auto groupLocked = [this](int first, int last) {
        for (int c = first; c <= last; ++c) {
            if (QString why = WhyLocked(c, true); !why.isEmpty())
                return why;
        }
        return QString();
    };
    SetRowEnabled(m_frequencyRow[0], groupLocked(0, 3));
    SetRowEnabled(m_frequencyRow[kCh5Group], groupLocked(kCh5, kCh5));
    SetRowEnabled(m_frequencyRow[kCh6Group], groupLocked(kCh6, kCh6));
    SetShapeGroupEnabled(0, groupLocked(0, 3));
    QString ch5Shape = groupLocked(kCh5, kCh5);
    if (ch5Shape.isEmpty() && m_ch5Driver != kDriverAltis)
        ch5Shape = QStringLiteral("The driver on CH5 takes no shape; only a kv-Altis does.");
    SetShapeGroupEnabled(1, ch5Shape);
    for (int c = 0; c < kChannelCount; ++c) {
        SetRowEnabled(m_amplitudeRow[c], WhyLocked(c, true));
        const QString why = WhyLocked(c, false);
        OnOffButton(c)->setEnabled(why.isEmpty());
        OnOffButton(c)->setToolTip(why);
    }
    ShowChannelStates();
}

void CControlPage::ShowChannelStates() {
    if (m_shapeGroup[0] == nullptr)
        return;
    // The caption tells what the board was last told, whoever told it; not
    // known (no board, say) reads as off.
    for (int c = 0; c < kChannelCount; ++c) {
        const bool on = m_state != nullptr && m_state->IsChannelOn(c);
        OnOffButton(c)->setText(on ? QStringLiteral("on") : QStringLiteral("off"));
    }
}

bool CControlPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint) {
        // Whenever a track bar paints, its position becomes the value: this is
        // where a value outside the range is brought to the range's end.
        auto stale = [watched](const ValueRow& row) {
            return row.trackBar == watched && *row.value != row.trackBar->value();
        };
        for (ValueRow& row : m_frequencyRow) {
            if (stale(row))
                CopyTrackBarToValue(row);
        }
        for (ValueRow& row : m_amplitudeRow) {
            if (stale(row))
                CopyTrackBarToValue(row);
        }
    }
    return CPageBase::eventFilter(watched, event);
}

void CControlPage::LoadPumpSettings(const QString& board) {
    m_settingsBoard = board;
    PumpSettings s;
    ::LoadPumpSettings(s, board);
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        EnterFrequency(g, s.frequency[g]);
    for (int c = 0; c < kChannelCount; ++c)
        EnterAmplitude(c, s.amplitude[c]);
    // Loaded again for another board: the rows move to the values, which
    // stay as loaded (outside the range too) until a track bar paints.
    auto place = [](ValueRow& row) {
        if (row.trackBar == nullptr)
            return;
        const QSignalBlocker quiet(row.trackBar);
        row.trackBar->setValue(*row.value);
        row.valueEntry->Show(*row.value);
    };
    for (ValueRow& row : m_frequencyRow)
        place(row);
    for (ValueRow& row : m_amplitudeRow)
        place(row);
}

void CControlPage::SavePumpSettings() {
    PumpSettings s;
    std::copy(std::begin(m_frequency), std::end(m_frequency), s.frequency);
    std::copy(std::begin(m_amplitude), std::end(m_amplitude), s.amplitude);
    ::SavePumpSettings(s, m_settingsBoard);
}
