#include "gui/pages/RegulationPage.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <iterator>
#include <limits>

#include "core/BoardState.h"
#include "core/CommandGate.h"
#include "gui/pages/RegulationPageIds.h"
#include "gui/widgets/InputGuards.h"
#include "gui/widgets/UserPrompts.h"
#include "gui/widgets/ValueEntry.h"
#include "link/DeviceLink.h"
#include "settings/ErrorLog.h"

using namespace RegulationPageIds;

namespace {

QFont RegulationFont() {
    QFont font(QStringLiteral("MS Shell Dlg"));
    font.setPointSize(8);
    return font;
}

constexpr int kDefaultTarget = 500;
constexpr int kMinTarget = 5;
constexpr int kHighFlowMinTarget = 500;
constexpr int kLowFlowMaxTarget = 1000;

// What each selector entry needs and shows; the index is the FlowControlType.
struct TypeInfo {
    const char* text;
    int driver;                 // pump driver the type needs (kDriverNone for "NONE")
    ReplyStatus driverMissing;  // the board's answer when that driver is missing
    const char* unit;
    const char* range;
    const char* notInstalled;  // refusal when the driver is not installed
    const char* boardMissing;  // refusal when the board reports it missing
};

const TypeInfo kTypes[] = {
    {"NONE", kDriverNone, ReplyStatus::None, "µl/min", "", "", ""},
    {"Low Direct Flow", kDriverSalva, ReplyStatus::SalvaMissing, "µl/min", "Range: 5-1.000 µl/min",
     "No kv-Salva available. Please install Salva first.",
     "No kv-Salva available. Please install kv-Salva first."},
    {"High Direct Flow", kDriverTovan, ReplyStatus::TovanMissing, "µl/min", "Range: >500 µl/min",
     "No kv-Tovan available. Please install kv-Tovan first.",
     "No kv-Tovan available. Please install kv-Tovan first."},
    {"Indirect Flow", kDriverAltis, ReplyStatus::AltisMissing, "µl/min", "",
     "No kv-Altis available. Please install kv-Altis first.",
     "No kv-Altis available. Please install kv-Altis first."},
    {"Volume Dispensing", kDriverSalva, ReplyStatus::SalvaMissing, "µl", "",
     "No kv-Salva available. Please install Salva first.",
     "No kv-Salva available. Please install kv-Salva first."},
};
constexpr int kTypeCount = static_cast<int>(std::size(kTypes));

}  // namespace

CRegulationPage::CRegulationPage(QWidget* parent) : CPageBase(RegulationFont(), parent) {}

void CRegulationPage::InitDialog() {
    m_template.Place(new QLabel(QStringLiteral("Flow Control Type"), this), 0, 7, 7, 59, 8);

    // The template's 30 units include the dropped-down list; the closed box is
    // one text line high.
    m_flowControlType = m_template.Place(new QComboBox(this), kFlowControlType, 7, 20, 78, 12);
    for (const TypeInfo& type : kTypes)
        m_flowControlType->addItem(QString::fromUtf8(type.text));
    m_flowControlType->setMaxVisibleItems(kTypeCount);
    // Nothing lies right of the list: it grows to show each type whole.
    m_flowControlType->resize(
        m_flowControlType->width() + CDialogTemplate::ComboShortfall(m_flowControlType),
        m_flowControlType->height());
    // Only a user's choice of another type runs the selection: choosing the
    // running type again neither sends it nor resets a typed target.
    ConnectCommittedChoice(m_flowControlType, [this](int) { OnFlowControlTypeChanged(); });

    m_template.Place(new QLabel(this), kRangeLabel, 7, 35, 108, 8);

    // The calibration measures any channel's curve; the window opens it.
    auto* calibrate = m_template.Place(new QPushButton(QStringLiteral("Calibrate flow..."), this),
                                       kCalibrate, 193, 19, 80, 14);
    calibrate->setAutoDefault(false);
    connect(calibrate, &QPushButton::clicked, this, &CRegulationPage::calibrationRequested);

    m_template.Place(new QGroupBox(QStringLiteral("Control"), this), 0, 7, 54, 266, 48);

    auto* target = m_template.Place(new QLineEdit(this), kTarget, 13, 65, 48, 14);
    target->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Enter in the box applies the target, as Set does.
    m_targetEntry = new CValueEntry(target, QString::fromUtf8(kTypes[0].unit));
    connect(m_targetEntry, &CValueEntry::applied, this, &CRegulationPage::SubmitTarget);
    connect(m_targetEntry, &CValueEntry::refused, this, [this] { Prompts().Beep(); });
    SetTargetRange(kFlowControlNone);

    m_template.Place(new QLabel(QStringLiteral("µl/min"), this), kUnitLabel, 64, 69, 20, 8);

    auto* set =
        m_template.Place(new QPushButton(QStringLiteral("Set"), this), kSet, 88, 64, 50, 14);
    connect(set, &QPushButton::clicked, this, &CRegulationPage::OnSetTarget);
    // Set applies the box itself: leaving the box for it sends the target once.
    m_targetEntry->SetApplyButton(set);

    auto* start =
        m_template.Place(new QPushButton(QStringLiteral("Start"), this), kStart, 12, 83, 50, 14);
    connect(start, &QPushButton::clicked, this, &CRegulationPage::OnStart);

    auto* progress = m_template.Place(new QProgressBar(this), kProgress, 66, 84, 17, 12);
    progress->setOrientation(Qt::Vertical);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);

    auto* stop =
        m_template.Place(new QPushButton(QStringLiteral("Stop"), this), kStop, 88, 83, 50, 14);
    connect(stop, &QPushButton::clicked, this, &CRegulationPage::OnStop);

    m_template.Place(new QGroupBox(QStringLiteral("Recommended Pumpdriver and Sensor"), this), 0, 7,
                     108, 266, 92);
    struct Text {
        int id;
        const char* text;
        int y, w;
    };
    static const Text kTexts[] = {
        {kLowFlowCaption, "Low Liquid Flow:", 117, 53},
        {kLowFlowText, "kv-Salva + SLF3S-0600F", 125, 201},
        {kHighFlowCaption, "High Liquid Flow:", 136, 54},
        {kHighFlowText, "kv-Tovan + SLF3S-1300F", 145, 222},
        {kIndirectCaption, "Indirect Flow:", 156, 45},
        {kIndirectText, "kv-Altis + SLF3S-0600F", 165, 238},
        {kVolumeCaption, "Volume Dispensing:", 177, 62},
        {kVolumeText, "kv-Salva + SLF3S-0600F", 186, 228},
    };
    for (const Text& t : kTexts) {
        auto* label =
            m_template.Place(new QLabel(QString::fromUtf8(t.text), this), t.id, 8, t.y, t.w, 8);
        // The substitute font runs wider than the template's: never cut a caption.
        label->resize(qMax(label->width(), label->sizeHint().width()), label->height());
    }

    // Inactive until the main window has a usable board.
    ArmControls(false);
    SetSelectorEnabled(false);
    m_targetEntry->Show(kDefaultTarget);
    m_flowControlType->setCurrentIndex(kFlowControlNone);
    ShowRunning();
}

void CRegulationPage::SetCommandGate(CommandGate* gate) {
    if (m_state != nullptr)
        disconnect(m_state, nullptr, this, nullptr);
    CPageBase::SetCommandGate(gate);
    m_state = gate != nullptr ? &gate->State() : nullptr;
    if (m_state != nullptr)
        connect(m_state, &BoardState::changed, this, &CRegulationPage::ShowRunning);
    if (gate != nullptr) {
        connect(gate, &CommandGate::limitsChanged, this, [this] {
            if (m_flowControlType != nullptr)
                SetTargetRange(m_flowControlType->currentIndex());
        });
    }
    if (m_flowControlType != nullptr)
        SetTargetRange(m_flowControlType->currentIndex());
    ShowRunning();
}

void CRegulationPage::SetTargetRange(int type) {
    const int lowest = type == kFlowControlHighDirect ? kHighFlowMinTarget : kMinTarget;
    const int highest =
        type == kFlowControlLowDirect ? kLowFlowMaxTarget : std::numeric_limits<int>::max();
    const QString name =
        type > kFlowControlNone && type < kTypeCount
            ? QStringLiteral("the %1 range").arg(QString::fromUtf8(kTypes[type].text))
            : QStringLiteral("the range");
    m_targetEntry->SetRange(lowest, highest, name);
    if (type >= 0 && type < kTypeCount)
        m_targetEntry->SetUnit(QString::fromUtf8(kTypes[type].unit));
    if (m_gate != nullptr)
        m_targetEntry->SetLimit(m_gate->Limits().targetCeiling, QStringLiteral("set in Safety"));
}

void CRegulationPage::ShowRunning() {
    if (m_state == nullptr || m_flowControlType == nullptr)
        return;
    Item<QProgressBar>(kProgress)->setValue(m_state->IsRegulationRunning() ? 100 : 0);
}

void CRegulationPage::ActivatePage() {
    m_active = true;
    if (m_flowControlType != nullptr)
        SetSelectorEnabled(true);
}

void CRegulationPage::DeactivatePage() {
    m_active = false;
    ++m_typePick;  // an answer still on its way finds the page reset
    ReleaseChannels();
    if (m_flowControlType == nullptr)
        return;
    ArmControls(false);
    SetSelectorEnabled(false);
    m_targetEntry->Show(kDefaultTarget);
    Item<QLabel>(kRangeLabel)->clear();
}

void CRegulationPage::OnDriverInstalled(int driver) {
    Q_UNUSED(driver);
}

bool CRegulationPage::TakeDrivenChannel(int type) {
    if (m_gate == nullptr)
        return true;
    if (!m_gate->TakeOutput(Output::Regulation, CommandSource::Regulation)) {
        Refuse(QStringLiteral("The regulation is driven by the %1 now. Stop that first, then "
                              "select the regulation.")
                   .arg(SourceName(m_gate->OwnerOf(Output::Regulation))));
        return false;
    }
    const Output driven = type == kFlowControlHighDirect ? Output::Ch6 : Output::Ch5;
    const Output other = type == kFlowControlHighDirect ? Output::Ch5 : Output::Ch6;
    if (!m_gate->TakeOutput(driven, CommandSource::Regulation)) {
        Refuse(QStringLiteral("%1 is driven by the %2 now. Stop that first, then select the "
                              "regulation.")
                   .arg(OutputName(driven), SourceName(m_gate->OwnerOf(driven))));
        return false;
    }
    m_gate->ReleaseOutput(other, CommandSource::Regulation);
    return true;
}

void CRegulationPage::ReleaseChannels() {
    // The Control page follows the owners and gives the rows back itself.
    if (m_gate == nullptr)
        return;
    m_gate->ReleaseOutput(Output::Regulation, CommandSource::Regulation);
    m_gate->ReleaseOutput(Output::Ch5, CommandSource::Regulation);
    m_gate->ReleaseOutput(Output::Ch6, CommandSource::Regulation);
}

bool CRegulationPage::DriverInstalled(int driver) const {
    return m_pDeviceLink != nullptr && m_pDeviceLink->IsDriverInstalled(driver);
}

void CRegulationPage::ArmControls(bool armed) {
    const QString why =
        armed ? QString()
              : QStringLiteral("Select a flow control type first; the board must accept it.");
    for (int id : {kStart, kStop, kSet}) {
        GetDlgItem(id)->setEnabled(armed);
        GetDlgItem(id)->setToolTip(why);
    }
    GetDlgItem(kTarget)->setEnabled(armed);
    m_targetEntry->SetWhyDisabled(why);
}

void CRegulationPage::SetSelectorEnabled(bool enabled) {
    m_flowControlType->setEnabled(enabled);
    QString why;
    if (!enabled && !m_active) {
        why = QStringLiteral(
            "No board is connected; connect one with the port list to select a regulation.");
    } else if (!enabled) {
        why = QStringLiteral("Waiting for the board to answer the selection.");
    }
    m_flowControlType->setToolTip(why);
}

void CRegulationPage::OnFlowControlTypeChanged() {
    const int type = m_flowControlType->currentIndex();
    if (type < 0 || type >= kTypeCount)
        return;
    const TypeInfo& info = kTypes[type];
    // The unit follows the choice even when the type is refused below.
    Item<QLabel>(kUnitLabel)->setText(QString::fromUtf8(info.unit));

    if (type == kFlowControlNone) {
        ResetRegulation();
        return;
    }
    if (!DriverInstalled(info.driver)) {
        Refuse(QString::fromUtf8(info.notInstalled));
        return;
    }
    // The channel the board will drive: taken before the board is asked, so
    // that no schedule or user switches it meanwhile.
    if (!TakeDrivenChannel(type))
        return;

    // The board answers on the link's thread, within the link's wait; no
    // answer (None), FAIL or another driver's complaint all accept the type.
    if (m_gate == nullptr) {
        AcceptType(type, ReplyStatus::None);
        return;
    }
    Verdict verdict;
    QFuture<ReplyStatus> answer =
        m_gate->SubmitForReply({BoardCommand::Op::SelectRegulation, 0, type, SensorKind::None},
                               CommandSource::Regulation, {}, verdict);
    if (!verdict.allowed) {
        Refuse(verdict.text);
        return;
    }
    const quint64 pick = ++m_typePick;
    SetSelectorEnabled(false);  // one selection at a time
    // A continuation must not outlive its context; the page is looked for
    // when the answer comes.
    answer.then(m_answerContext, [self = QPointer(this), type, pick](ReplyStatus status) {
        if (self == nullptr || pick != self->m_typePick)
            return;  // the page is gone or was reset meanwhile
        self->SetSelectorEnabled(self->m_active);
        self->AcceptType(type, status);
    });
}

void CRegulationPage::AcceptType(int type, ReplyStatus status) {
    const TypeInfo& info = kTypes[type];
    if (status == info.driverMissing) {
        Refuse(QString::fromUtf8(info.boardMissing));
        return;
    }
    if (status == ReplyStatus::FlowsensorMissing) {
        Refuse(QStringLiteral("No Flowsensor active. Please activate Flowsensor first."));
        return;
    }

    ArmControls(true);
    SetTargetRange(type);
    m_targetEntry->Show(kDefaultTarget);
    Item<QLabel>(kRangeLabel)->setText(QString::fromUtf8(info.range));
}

void CRegulationPage::Refuse(const QString& text) {
    Prompts().MessageBox(this, text, QStringLiteral("Error"), QMessageBox::Warning,
                         QMessageBox::Ok);
    m_flowControlType->setCurrentIndex(kFlowControlNone);
    ResetRegulation();
}

void CRegulationPage::ResetRegulation() {
    // Type 0 is sent without waiting for an answer. A regulation another
    // sender runs is not this page's to end.
    ++m_typePick;
    if (m_gate != nullptr && m_gate->TakeOutput(Output::Regulation, CommandSource::Regulation)) {
        Submit({BoardCommand::Op::SelectRegulation, 0, kFlowControlNone, SensorKind::None},
               CommandSource::Regulation);
    }
    // The Control page works out from the owners and the link which rows to
    // give back; a board lost meanwhile leaves them all locked.
    ReleaseChannels();

    ArmControls(false);
    m_targetEntry->Show(kDefaultTarget);
    Item<QLabel>(kRangeLabel)->clear();
}

void CRegulationPage::OnSetTarget() {
    m_targetEntry->Apply();
}

void CRegulationPage::SubmitTarget(int target) {
    if (!Submit({BoardCommand::Op::SetRegulationTarget, 0, target, SensorKind::None},
                CommandSource::Regulation)
             .allowed) {
        return;
    }
    TraceDebug("Target set\n");
}

void CRegulationPage::OnStart() {
    Submit({BoardCommand::Op::StartRegulation, 0, 0, SensorKind::None}, CommandSource::Regulation);
    ShowRunning();
}

void CRegulationPage::OnStop() {
    Submit({BoardCommand::Op::StopRegulation, 0, 0, SensorKind::None}, CommandSource::Regulation);
    ShowRunning();
}
