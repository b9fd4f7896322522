#include "gui/PulsaverdeDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTime>
#include <array>
#include <charconv>

#include "board/Quantities.h"
#include "core/FlowLoops.h"
#include "core/SessionBinding.h"
#include "gui/MainDlgIds.h"
#include "gui/flow/CalibrationWizard.h"
#include "gui/flow/FlowTuningDialog.h"
#include "gui/info/InfoDialog.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/GraphPage.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/pages/RegulationPage.h"
#include "gui/pages/TimerPage.h"
#include "gui/safety/AlarmBanner.h"
#include "gui/safety/SafetyControls.h"
#include "gui/widgets/InputGuards.h"
#include "gui/widgets/TabCtrlEx.h"
#include "gui/widgets/TimeChart.h"
#include "gui/widgets/UserPrompts.h"
#include "link/PortNames.h"
#include "settings/ErrorLog.h"
#include "settings/SettingsStore.h"
#include "settings/Version.h"

// Diagnostic lines of the main window; off unless asked for (QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(lcApp, "pulsaverde.app", QtInfoMsg)

// The icon lives in this static library; make sure its resource is linked in.
static void InitAppResources() {
    Q_INIT_RESOURCE(app);
}

namespace {
using namespace MainDlg;

// Height of a closed drop-down list; the template's heights include the open list.
constexpr int kComboHeight = 12;

// printf("%.*f") in the C locale, whatever the user's locale is.
QString Fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return QString::number(value, 'f', decimals);
    return QString::fromLatin1(buffer.data(), static_cast<int>(result.ptr - buffer.data()));
}

// The substitute fonts run a little wider than the template's font: let a text
// control grow to its text instead of cutting it off, keeping its leading edge
// (or its trailing edge when its text sits left of the button).
void FitWidth(QWidget* widget, bool keepRightEdge) {
    const int needed = widget->sizeHint().width();
    const QRect rect = widget->geometry();
    if (needed <= rect.width())
        return;
    if (keepRightEdge) {
        widget->setGeometry(rect.x() + rect.width() - needed, rect.y(), needed, rect.height());
    } else {
        widget->resize(needed, rect.height());
    }
}
}  // namespace

QPoint BottomRightPlacement(const QRect& workArea, const QSize& frameSize) {
    // The work area's right and bottom edges lie just outside it. The whole
    // window, frame included, goes inside; one too large keeps its title bar
    // on the screen.
    const int right = workArea.x() + workArea.width();
    const int bottom = workArea.y() + workArea.height();
    return {qMax(workArea.x(), right - frameSize.width()),
            qMax(workArea.y(), bottom - frameSize.height())};
}

void CPortComboBox::showPopup() {
    emit aboutToDropDown();
    QComboBox::showPopup();
}

CPulsaverdeDlg::CPulsaverdeDlg(QWidget* parent)
    : QDialog(parent), m_template(CDialogTemplate::DialogFont()) {
    InitAppResources();
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(m_template.Font());
    setWindowIcon(QIcon(QStringLiteral(":/pulsaverde/icon.png")));
    setWindowTitle(QStringLiteral("Pulsaverde App - Tervane Fluidik GmbH"));

    m_tab = m_template.Place(new CTabCtrlEx(this), IDC_TAB, 5, 99, 284, 314);
    // The Control page loads the pump settings as it is constructed.
    m_controlPage = std::make_unique<CControlPage>(m_tab);
    m_timerPage = std::make_unique<CTimerPage>(m_tab);
    m_graphPage = std::make_unique<CGraphPage>(m_tab);
    m_dataLoggingPage = std::make_unique<CDataLoggingPage>(m_instrument.UserLog(), m_tab);
    m_regulationPage = std::make_unique<CRegulationPage>(m_tab);

    m_timer1.setInterval(1000);
    connect(&m_timer1, &QTimer::timeout, this, [this] { OnTimer(1); });
    // The sensor panel shows each of the core's refreshes as it happens.
    connect(&m_instrument, &Instrument::refreshed, this, [this] {
        if (m_panelFollowsCore)
            OnTimer(3);
    });

    m_link.SetNotifier(this);
    // Queued: the loss is noticed inside some board command, and the panel is
    // reset only after that command's caller has finished.
    connect(&m_link, &CDeviceLink::portLost, this, &CPulsaverdeDlg::OnPortLost,
            Qt::QueuedConnection);
    // The instrument connects a returned board again by itself; the slots
    // say which streams it switches on again.
    m_instrument.SetStreamsToRestore([this] {
        QList<SensorKind> kinds;
        for (SensorKind kind : slotKind) {
            if (kind != SensorKind::None && !kinds.contains(kind))
                kinds << kind;
        }
        return kinds;
    });
    connect(&m_instrument, &Instrument::reconnected, this, &CPulsaverdeDlg::OnReconnected);

    OnInitDialog();
    // The valve buttons show what the board was told, by whichever sender.
    connect(&m_instrument.State(), &BoardState::changed, this, &CPulsaverdeDlg::ShowValves);
}

CPulsaverdeDlg::~CPulsaverdeDlg() {
    m_timer1.stop();
    m_panelFollowsCore = false;
    m_link.SetNotifier(nullptr);
}

void CPulsaverdeDlg::BuildControls() {
    auto label = [this](const QString& text, int id, int x, int y, int w, int h) {
        auto* item = m_template.Place(new QLabel(text, this), id, x, y, w, h);
        FitWidth(item, false);
        return item;
    };
    auto group = [this](const QString& text, int x, int y, int w, int h) {
        auto* box = m_template.Place(new QGroupBox(text, this), 0, x, y, w, h);
        box->lower();
        return box;
    };

    // Port panel
    label(QStringLiteral("COM-Port"), 0, 6, 5, 32, 8);
    m_portList = m_template.Place(new CPortComboBox(this), IDC_PORT, 6, 14, 53, kComboHeight);
    label(QStringLiteral("Pump Drivers"), 0, 6, 30, 43, 8);
    struct Driver {
        int id;
        const char* text;
        int y;
        int w;
    };
    const Driver drivers[] = {{IDC_DRIVER_ALTIS4, "kv-Altis4", 39, 60},
                              {IDC_DRIVER_ALTIS, "kv-Altis", 49, 59},
                              {IDC_DRIVER_SALVA, "kv-Salva", 59, 58},
                              {IDC_DRIVER_TOVAN, "kv-Tovan", 69, 46}};
    for (const Driver& d : drivers) {
        auto* box = m_template.Place(new QCheckBox(QString::fromLatin1(d.text), this), d.id, 5, d.y,
                                     d.w, 10);
        box->setEnabled(false);  // display only
    }
    label(QStringLiteral("Firmware:"), 0, 6, 85, 31, 8);
    label(QString(), IDC_FIRMWARE, 38, 85, 36, 8);

    // Valves: each valve's two buttons are a group of their own
    group(QStringLiteral("Valves"), 68, 10, 89, 47);
    struct Valve {
        int closedId;
        int openId;
        int labelId;
        const char* labelText;
        int y;
    };
    const Valve valves[] = {{IDC_VALVE1_CLOSED, IDC_VALVE1_OPEN, IDC_VALVE1_LABEL, "1", 20},
                            {IDC_VALVE2_CLOSED, IDC_VALVE2_OPEN, IDC_VALVE2_LABEL, "2", 34}};
    for (int v = 0; v < 2; ++v) {
        const Valve& valve = valves[v];
        auto* closed = m_template.Place(new QRadioButton(QStringLiteral("closed"), this),
                                        valve.closedId, 76, valve.y, 32, 15);
        closed->setLayoutDirection(Qt::RightToLeft);  // text left of the button
        FitWidth(closed, true);
        label(QString::fromLatin1(valve.labelText), valve.labelId, 112, valve.y + 3, 8, 8);
        auto* open = m_template.Place(new QRadioButton(QStringLiteral("open"), this), valve.openId,
                                      121, valve.y, 32, 15);
        m_valveGroup[v] = new QButtonGroup(this);
        m_valveGroup[v]->setExclusive(true);
        m_valveGroup[v]->addButton(closed);
        m_valveGroup[v]->addButton(open);
        const int number = v + 1;
        // clicked, not toggled: a click on the button already checked sends again.
        // A refused click puts the buttons back as the valve was last told.
        auto send = [this, number](bool toOpen) {
            SendManual(
                {toOpen ? BoardCommand::Op::OpenValve : BoardCommand::Op::CloseValve, number});
            ShowValves();
        };
        connect(open, &QRadioButton::clicked, this, [send] { send(true); });
        connect(closed, &QRadioButton::clicked, this, [send] { send(false); });
    }

    // Sensor calibration
    group(QStringLiteral("Sensor Calibration"), 68, 58, 89, 26);
    label(QStringLiteral("Fluid"), 0, 77, 69, 16, 8);
    m_fluidList = m_template.Place(new QComboBox(this), IDC_FLUID, 99, 67, 50, kComboHeight);
    m_fluidList->addItems({QStringLiteral("Water"), QStringLiteral("IPA")});
    ConnectCommittedChoice(m_fluidList, [this](int index) {
        if (index >= 0)
            SendManual({BoardCommand::Op::SetFluid, 0, index});
    });

    // Sensor slots
    group(QStringLiteral("Sensors"), 163, 10, 126, 74);
    QStringList kinds;
    for (const Quantity& quantity : kQuantities)
        kinds << QString::fromLatin1(quantity.label);
    for (int i = 0; i < 4; ++i) {
        const int y = 21 + 15 * i;
        m_slotList[i] =
            m_template.Place(new QComboBox(this), kSlotKindIds[i], 169, y, 54, kComboHeight);
        m_slotList[i]->addItems(kinds);
        auto* value = m_template.Place(new QLineEdit(this), kSlotValueIds[i], 226, y, 58, 13);
        value->setReadOnly(true);
        value->setAlignment(Qt::AlignCenter);
        value->setFocusPolicy(Qt::ClickFocus);
        // The field changes ten times a second. Filled with the dialog's own
        // colour under its rounded frame it looks the same and is opaque, so a
        // new value repaints the field alone, not the group box behind it.
        value->setBackgroundRole(QPalette::Window);
        value->setAutoFillBackground(true);
        const int slot = i + 1;
        ConnectCommittedChoice(m_slotList[i], [this, slot](int) { OnSlotKindChanged(slot); });
    }

    auto* info =
        m_template.Place(new QPushButton(QStringLiteral("Info"), this), IDC_INFO, 261, 85, 22, 14);
    info->setAutoDefault(false);  // Enter must not open it
    connect(info, &QPushButton::clicked, this, &CPulsaverdeDlg::OnInfo);

    connect(m_portList, &CPortComboBox::aboutToDropDown, this, [this] {
        EnumeratePorts();
        UpdateControls();
    });
    // After a lost or failed board the box shows NONE and the drop-down selects
    // the remembered port again: picking it is a change and connects.
    ConnectCommittedChoice(m_portList, [this](int) { OnPortChanged(); });
}

void CPulsaverdeDlg::OnInitDialog() {
    BuildControls();
    SetWindowTitle();

    MainSettings settings;
    settings.lastPortName = m_link.lastPortName;
    settings.debugMode = debugMode;
    LoadMainSettings(settings);
    m_link.lastPortName = settings.lastPortName;
    debugMode = settings.debugMode;

    // The pages get their pointers before their controls exist, so nothing they
    // build can find them missing.
    CommandGate& gate = m_instrument.Gate();
    m_controlPage->SetDeviceLink(&m_link);
    m_controlPage->SetCommandGate(&gate);
    m_controlPage->InitDialog();
    connect(m_controlPage.get(), &CControlPage::flowUnitChosen, this,
            &CPulsaverdeDlg::OnFlowUnitChosen);
    m_timerPage->SetDeviceLink(&m_link);
    m_timerPage->SetCommandGate(&gate);
    m_timerPage->SetControlPage(m_controlPage.get());
    m_timerPage->InitDialog();  // loads the timer settings
    m_graphPage->InitDialog();
    m_dataLoggingPage->SetDeviceLink(&m_link);
    m_dataLoggingPage->InitDialog();
    m_regulationPage->SetDeviceLink(&m_link);
    m_regulationPage->SetCommandGate(&gate);
    m_regulationPage->InitDialog();
    connect(m_regulationPage.get(), &CRegulationPage::calibrationRequested, this, [this] {
        if (!m_calibrationWizard)
            m_calibrationWizard = std::make_unique<CalibrationWizard>(m_instrument, this);
        m_calibrationWizard->show();
        m_calibrationWizard->raise();
    });
    for (CPageBase* page : std::initializer_list<CPageBase*>{m_controlPage.get(), m_timerPage.get(),
                                                             m_regulationPage.get()})
        connect(page, &CPageBase::commandRefused, this, &CPulsaverdeDlg::ShowRefusal);
    InstallSafety();
    connect(m_dataLoggingPage.get(), &CDataLoggingPage::recordingChanged, this,
            [this](const QString& text) {
                m_recordingText = text;
                SetStatusText(0, text);
            });

    m_tab->AddPage(QStringLiteral("Control"), m_controlPage.get());
    m_tab->AddPage(QStringLiteral("Timer"), m_timerPage.get());
    m_tab->AddPage(QStringLiteral("Graph"), m_graphPage.get());
    m_tab->AddPage(QStringLiteral("Data Logging"), m_dataLoggingPage.get());
    m_tab->AddPage(QStringLiteral("Regulation"), m_regulationPage.get());
    InstallSessionRecord();
    InstallProtocolPage();  // the sixth tab
    m_tab->SetCurrentIndex(0);

    EnumeratePorts();
    {
        // All slots start as NONE and the fluid as Water; nothing is sent for them.
        const QSignalBlocker blockFluid(m_fluidList);
        m_fluidList->setCurrentIndex(0);
        for (QComboBox* list : m_slotList) {
            const QSignalBlocker block(list);
            list->setCurrentIndex(0);
        }
    }
    CreateStatusBar();
    ConnectSelectedPort();
    UpdateControls();
    WheelGuard::Protect(this);

    m_timer1.start();
    m_panelFollowsCore = true;
}

void CPulsaverdeDlg::SetWindowTitle() {
    setWindowTitle(QStringLiteral("%1 %2 - Tervane Fluidik GmbH")
                       .arg(QStringLiteral(PV_PRODUCT_NAME), QStringLiteral(PV_PRODUCT_VERSION)));
    bool ok = false;
    const int date = QByteArrayLiteral(PV_MIN_FIRMWARE_DATE_TEXT).toInt(&ok);
    if (ok) {
        minimumFirmwareDate = date;
    } else {
        TraceDebug("Minimum firmware date '%s' is not a number\n", PV_MIN_FIRMWARE_DATE_TEXT);
    }
}

void CPulsaverdeDlg::CreateStatusBar() {
    const int clientWidth = m_template.MapX(295);
    const int templateHeight = m_template.MapY(430);
    const int tabBottom = m_tab->geometry().y() + m_tab->geometry().height();

    m_statusBar = new QStatusBar(this);
    m_statusBar->setSizeGripEnabled(false);
    m_statusBar->setFont(m_template.Font());
    m_statusPane[0] = new QLabel(m_recordingText, m_statusBar);
    m_statusPane[0]->setFixedWidth(qMax(0, clientWidth - 100));
    m_statusPane[1] = new QLabel(QStringLiteral("Time"), m_statusBar);
    m_statusBar->addWidget(m_statusPane[0], 0);
    m_statusBar->addWidget(m_statusPane[1], 1);
    QPalette palette = m_statusBar->palette();
    palette.setColor(QPalette::Window, QColor(255, 180, 180));
    m_statusBar->setPalette(palette);
    m_statusBar->setAutoFillBackground(true);

    // The bar takes the strip below the tab control at the bottom edge.
    const int barHeight = m_statusBar->sizeHint().height();
    const int clientHeight = qMax(templateHeight, tabBottom + barHeight);
    m_statusBar->setGeometry(0, clientHeight - barHeight, clientWidth, barHeight);
    setFixedSize(clientWidth, clientHeight);
}

QString CPulsaverdeDlg::StatusText(int pane) const {
    if (pane < 0 || pane > 1 || m_statusPane[pane] == nullptr)
        return {};
    return m_statusPane[pane]->text();
}

void CPulsaverdeDlg::SetStatusText(int pane, const QString& text) {
    if (pane < 0 || pane > 1 || m_statusPane[pane] == nullptr)
        return;
    m_statusPane[pane]->setText(text);
}

void CPulsaverdeDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_placed) {
        m_placed = true;
        PlaceWindow();
        // The frame is known only once the window manager has decorated the window.
        QTimer::singleShot(0, this, &CPulsaverdeDlg::PlaceWindow);
    }
    setFocus();
}

void CPulsaverdeDlg::PlaceWindow() {
    const QScreen* screen = this->screen();
    if (screen == nullptr)
        return;
    move(BottomRightPlacement(screen->availableGeometry(), frameGeometry().size()));
}

void CPulsaverdeDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Enter:
        case Qt::Key_Return:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CPulsaverdeDlg::closeEvent(QCloseEvent* event) {
    OnClose();
    event->accept();
}

void CPulsaverdeDlg::OnClose() {
    if (m_closing)
        return;
    m_closing = true;
    m_controlPage->SavePumpSettings();
    m_timerPage->SaveTimerSettings();
    SaveMainSettings(m_link.portName, debugMode);
    m_timer1.stop();
    m_panelFollowsCore = false;
    m_protocolPage->OnAbort();  // switched off while the board is still there
    m_link.Disconnect();
    QDialog::done(QDialog::Rejected);
}

void CPulsaverdeDlg::ShowConnectError(const QString& text) {
    Prompts().MessageBox(nullptr, text, QStringLiteral("Error"), QMessageBox::Critical,
                         QMessageBox::Ok);
}

// --- Port panel ---

void CPulsaverdeDlg::EnumeratePorts() {
    m_link.ClosePort();

    const QSignalBlocker block(m_portList);
    m_portList->clear();
    m_portList->addItem(QStringLiteral("NONE"));
    m_portList->addItems(AvailablePortNames());

    int found = -1;
    if (!m_link.lastPortName.isEmpty()) {
        for (int i = 1; i < m_portList->count(); ++i) {
            if (m_portList->itemText(i).compare(m_link.lastPortName, Qt::CaseInsensitive) == 0) {
                found = i;
                break;
            }
        }
    }
    if (found < 0) {
        m_portList->setCurrentIndex(0);
        m_link.lastPortName.clear();
    } else {
        m_portList->setCurrentIndex(found);
        // The listed spelling: device names are case-sensitive here.
        m_link.portName = m_portList->itemText(found);
    }
}

void CPulsaverdeDlg::OnPortChanged() {
    ++m_connectAttempt;
    m_link.Disconnect();
    const int index = m_portList->currentIndex();
    m_link.portName = index > 0 ? m_portList->itemText(index) : QString();
    ConnectSelectedPort();
    UpdateControls();
}

void CPulsaverdeDlg::ConnectSelectedPort() {
    firmwareText.clear();
    ResetPanel();
    if (m_link.portName.isEmpty())
        return;
    // The handshake runs on the link's thread; the window stays usable and
    // says what it is doing until the board has answered or failed.
    const quint64 attempt = ++m_connectAttempt;
    const QString name = m_link.portName;
    SetStatusText(0, QStringLiteral("Connecting to %1 ...").arg(name));
    m_link.Connect().then(this, [this, attempt](bool connected) {
        if (attempt != m_connectAttempt)
            return;  // the user picked another port meanwhile
        SetStatusText(0, m_recordingText);
        OnConnected(connected);
    });
}

void CPulsaverdeDlg::OnConnected(bool connected) {
    if (!connected) {
        // The link has closed the port and shown why before this runs.
        firmwareText.clear();
        ResetPanel();
        const QSignalBlocker block(m_portList);
        m_portList->setCurrentIndex(0);
        UpdateControls();
        return;
    }
    firmwareText = QString::number(m_link.firmwareDate);
    if (m_link.firmwareDate < minimumFirmwareDate) {
        ResetPanel();
        UpdateControls();  // the label shows the date while the warning is up
        Prompts().MessageBox(
            this,
            QStringLiteral(
                "Firmware update recommended, since this Appversion is not downward compatible."),
            QStringLiteral("Attention"), QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    for (int driver = kDriverAltis4; driver <= kDriverTovan; ++driver) {
        if (!m_link.IsDriverInstalled(driver))
            continue;
        Item<QCheckBox>(kDriverIds[driver - 1])->setChecked(true);
        NotifyDriverInstalled(driver);
    }
    for (int v = 0; v < 2; ++v) {
        for (QAbstractButton* button : m_valveGroup[v]->buttons())
            button->setEnabled(true);
    }
    ShowValves();
    m_regulationPage->ActivatePage();
    // The slots' streams, switched off by a disconnect (the port set to NONE
    // and back, say), go on again on this board.
    for (int slot = 1; slot <= 4; ++slot)
        ActivateSensor(slot, slotKind[slot - 1]);
    UpdateControls();
}

void CPulsaverdeDlg::NotifyDriverInstalled(int driver) {
    CPageBase* const pages[] = {m_controlPage.get(), m_timerPage.get(), m_graphPage.get(),
                                m_dataLoggingPage.get(), m_regulationPage.get()};
    for (CPageBase* page : pages) {
        qCDebug(lcApp) << "OnDriverInstalled" << driver << page->metaObject()->className();
        page->OnDriverInstalled(driver);
    }
}

void CPulsaverdeDlg::ResetPanel() {
    for (int id : kDriverIds)
        Item<QCheckBox>(id)->setChecked(false);
    for (int v = 0; v < 2; ++v) {
        for (QAbstractButton* button : m_valveGroup[v]->buttons())
            button->setEnabled(false);
    }
    ShowValves();
    m_controlPage->DisableAllChannels();
    m_timerPage->DisableAllChannels();
    m_regulationPage->DeactivatePage();
}

void CPulsaverdeDlg::OnFlowUnitChosen(int channel, bool flow) {
    if (!flow) {
        if (m_instrument.HasFlow() && m_instrument.Flow().IsRunning(channel))
            m_instrument.Flow().Stop(channel);
        return;
    }
    if (!m_flowDialog)
        m_flowDialog = std::make_unique<FlowTuningDialog>(m_instrument.Flow(), channel, this);
    m_flowDialog->ShowChannel(channel);
    m_flowDialog->show();
    m_flowDialog->raise();
}

void CPulsaverdeDlg::OnInfo() {
    {
        CInfoDialog info(&m_instrument, this);
        info.exec();
    }
    // Without a board there is no LED to blink: the gate's refusal is recorded only.
    m_instrument.Gate().Submit({BoardCommand::Op::ToggleLed}, CommandSource::Manual);
    // The link's date also without a board: the last one known, or 0.
    firmwareText = QString::number(m_link.firmwareDate);
    UpdateControls();
}

void CPulsaverdeDlg::OnPortLost(const QString& portName) {
    if (m_closing)
        return;
    // As after a failed connection, told in the status bar instead of a box.
    // Schedules end here: nothing starts again by itself when the board is back.
    m_timerPage->StopSchedules(0x3f);
    firmwareText.clear();
    ResetPanel();
    {
        const QSignalBlocker block(m_portList);
        m_portList->setCurrentIndex(0);
    }
    SetStatusText(0, QStringLiteral("Connection to %1 lost").arg(portName));
    UpdateControls();
}

void CPulsaverdeDlg::OnReconnected(const QString& portName, bool ok) {
    if (m_closing)
        return;
    if (!ok) {
        SetStatusText(0, QStringLiteral("%1 is back but no board answered; pick the port to try "
                                        "again")
                             .arg(portName));
        return;
    }
    {
        const QSignalBlocker block(m_portList);
        int index = m_portList->findText(portName);
        if (index < 0) {
            m_portList->addItem(portName);
            index = m_portList->count() - 1;
        }
        m_portList->setCurrentIndex(index);
    }
    ++m_connectAttempt;  // a connect the user started before is over
    SetStatusText(0, QStringLiteral("Connected again to %1; every output is off").arg(portName));
    OnConnected(true);
    // The all-off put the valves where the user wants them after an alarm.
    ShowValves();
}

void CPulsaverdeDlg::ShowValves() {
    const BoardState& state = m_instrument.State();
    for (int valve = 1; valve <= 2; ++valve) {
        // Not told since the connect: shown closed, as before any command.
        const bool open = state.ValveOpen(valve).value_or(false);
        const int id = valve == 1 ? (open ? IDC_VALVE1_OPEN : IDC_VALVE1_CLOSED)
                                  : (open ? IDC_VALVE2_OPEN : IDC_VALVE2_CLOSED);
        if (auto* button = Item<QRadioButton>(id))
            button->setChecked(true);
    }
}

// --- Sensor panel ---

double CPulsaverdeDlg::SensorValue(SensorKind kind) const {
    return QuantityValue(m_link, kind);
}

QString CPulsaverdeDlg::FormatSensorValue(SensorKind kind) const {
    if (kind == SensorKind::None)
        return QStringLiteral("-");
    if (!IsQuantity(kind))
        return {};
    const Quantity& quantity = QuantityOf(kind);
    const QString number = Fixed(SensorValue(kind), quantity.decimals);
    return *quantity.unit == '\0' ? number : number + u' ' + QString::fromLatin1(quantity.unit);
}

void CPulsaverdeDlg::ActivateSensor(int slot, SensorKind kind) {
    if (!IsQuantity(kind) || m_link.IsStreamOn(kind))
        return;
    const Quantity& quantity = QuantityOf(kind);
    if (!quantity.acknowledged) {
        // Unanswered kinds keep the slot's choice, board or not.
        SendManual({BoardCommand::Op::StreamOn, 0, 0, kind});
        return;
    }
    // The board's answer comes on the link's thread; the slot falls back to
    // NONE if it refuses, unless the user has moved on since.
    const quint64 pick = ++m_slotPick[slot - 1];
    // A refused switch-on (no board) answers None at once: the same box as a
    // board that does not answer.
    Verdict verdict;
    QFuture<ReplyStatus> answer = m_instrument.Gate().SubmitForReply(
        {BoardCommand::Op::StreamOn, 0, 0, kind}, CommandSource::Manual, {}, verdict);
    answer.then(this, [this, slot, kind, pick](ReplyStatus status) {
        if (status == ReplyStatus::Ok || m_slotPick[slot - 1] != pick)
            return;
        Prompts().MessageBox(this, QString::fromLatin1(QuantityOf(kind).notResponding),
                             QStringLiteral("Error"), QMessageBox::Critical, QMessageBox::Ok);
        if (m_slotPick[slot - 1] != pick || slotKind[slot - 1] != kind)
            return;
        ResetSlot(slot);
    });
}

void CPulsaverdeDlg::DeactivateSensor(SensorKind kind) {
    const int code = static_cast<int>(kind);
    if (code < 1 || code >= kSensorKindCount)
        return;
    if (m_link.IsStreamOn(kind))
        SendManual({BoardCommand::Op::StreamOff, 0, 0, kind});
}

void CPulsaverdeDlg::ResetSlot(int slot) {
    const QSignalBlocker block(m_slotList[slot - 1]);
    m_slotList[slot - 1]->setCurrentIndex(0);
    slotKind[slot - 1] = SensorKind::None;
    m_dataLoggingPage->slotKind[slot - 1] = SensorKind::None;
}

Verdict CPulsaverdeDlg::SendManual(const BoardCommand& command) {
    const Verdict verdict = m_instrument.Gate().Submit(command, CommandSource::Manual);
    if (!verdict.allowed)
        ShowRefusal(verdict.text);
    return verdict;
}

void CPulsaverdeDlg::ShowRefusal(const QString& text) {
    // One line in the status bar, the newest refusal only; the recording
    // state comes back after a while. The Safety view keeps them all.
    m_refusalText = text;
    SetStatusText(0, text);
    QTimer::singleShot(kRefusalShownMs, this, [this, text] {
        if (m_refusalText == text && StatusText(0) == text) {
            m_refusalText.clear();
            SetStatusText(0, m_recordingText);
        }
    });
}

void CPulsaverdeDlg::OnSlotKindChanged(int slot) {
    if (slot < 1 || slot > 4)
        return;
    const int i = slot - 1;
    ++m_slotPick[i];
    DeactivateSensor(slotKind[i]);
    slotKind[i] = static_cast<SensorKind>(m_slotList[i]->currentIndex());
    m_dataLoggingPage->slotKind[i] = slotKind[i];
    ActivateSensor(slot, slotKind[i]);
}

void CPulsaverdeDlg::RefreshSensorPanel() {
    // The core's own refresh has taken the link's snapshot and shown the alarms
    // the new values; the panel shows them.
    const AlarmMonitor& alarms = m_instrument.Alarms();
    for (int i = 0; i < 4; ++i) {
        const auto kind = static_cast<SensorKind>(m_slotList[i]->currentIndex());
        m_dataLoggingPage->slotValue[i] = SensorValue(kind);
        // A silent stream's last value is not shown as if it were current,
        // nor one of a stream that is off (no board, or the port set to NONE).
        slotStale[i] =
            kind != SensorKind::None && (alarms.IsStale(kind) || !m_link.IsStreamOn(kind));
        if (slotStale[i]) {
            const qint64 age = alarms.AgeMs(kind);
            slotText[i] = age >= 0 ? QStringLiteral("no data %1 s").arg(age / 1000)
                                   : QStringLiteral("no data");
        } else {
            slotText[i] = FormatSensorValue(kind);
        }
    }
    if (CTimeChart* chart = m_graphPage->m_chart) {
        chart->flowValue = static_cast<float>(m_link.flow);
        chart->pressureValue = static_cast<float>(m_link.pressure);
    }
    UpdateControls();
}

void CPulsaverdeDlg::UpdateControls() {
    if (auto* label = Item<QLabel>(IDC_FIRMWARE))
        label->setText(firmwareText);
    for (int i = 0; i < 4; ++i) {
        auto* field = Item<QLineEdit>(kSlotValueIds[i]);
        if (field == nullptr)
            continue;
        if (field->text() != slotText[i])
            field->setText(slotText[i]);
        // Greyed while its stream is silent.
        if (field->isEnabled() == slotStale[i])
            field->setEnabled(!slotStale[i]);
    }
}

// --- Update loop ---

void CPulsaverdeDlg::OnTimer(int id) {
    if (id == 1) {
        m_controlPage->SendValues();
        SetStatusText(1, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
        if (m_statusPane[1] != nullptr)
            m_statusPane[1]->repaint();
        UpdateControls();
    } else if (id == 3) {
        RefreshSensorPanel();
    }
}

// The safety layer's parts of the window: the pages share the gate's owners
// and limits; All off and Safety sit beside Info; the banner lies over the
// foot of the pages while an alarm waits (it is seen before anything else).
void CPulsaverdeDlg::InstallSafety() {
    CommandGate& gate = m_instrument.Gate();
    // The fluid set by a protocol or a script shows here at once, as the
    // window's own choice does; the valves follow the board's state.
    connect(&gate, &CommandGate::commandRecorded, this, [this](const CommandRecord& record) {
        if (!record.verdict.allowed || record.source == CommandSource::Manual)
            return;
        const BoardCommand& command = record.command;
        if (command.op == BoardCommand::Op::SetFluid && command.value >= 0 &&
            command.value < m_fluidList->count()) {
            const QSignalBlocker blockFluid(m_fluidList);
            m_fluidList->setCurrentIndex(command.value);
        }
    });
    m_safety = new SafetyControls(gate, m_instrument.Alarms(), this);
    m_template.Place(m_safety->AllOffButton(), 0, 180, 85, 36, 14);
    m_template.Place(m_safety->SafetyButton(), 0, 220, 85, 38, 14);
    const QRect tab = m_tab->geometry();
    const int bannerHeight = m_safety->Banner()->sizeHint().height();
    m_safety->Banner()->setGeometry(tab.x(), tab.bottom() - bannerHeight, tab.width(),
                                    bannerHeight);
    m_safety->Banner()->raise();
}
