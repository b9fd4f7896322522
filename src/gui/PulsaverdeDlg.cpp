#include "gui/PulsaverdeDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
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
#include "core/ProtocolBinding.h"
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

// A sensor value beyond an alarm threshold, as the status bar's alarm pink.
const QColor kBeyondColour(255, 180, 180);

// Height of a closed drop-down list; the template's heights include the open list.
constexpr int kComboHeight = 12;

// A status pane that says something is wrong.
const QColor kWarningColour(255, 180, 180);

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

CPulsaverdeDlg::CPulsaverdeDlg(QWidget* parent, const QString& startPort, Instrument* core)
    : QDialog(parent),
      m_template(CDialogTemplate::DialogFont()),
      m_ownCore(core ? nullptr : std::make_unique<Instrument>()),
      m_instrument(core ? *core : *m_ownCore),
      m_startPort(startPort) {
    InitAppResources();
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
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
    if (!m_ownCore) {
        // A core owned elsewhere outlives the window: it keeps nothing of it.
        m_instrument.Protocols().SetPrompt(nullptr);
        m_instrument.Session().SetSlotsProvider({});
        m_instrument.SetStreamsToRestore({});
    }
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
    const QLabel* firmware = label(QStringLiteral("Firmware:"), 0, 6, 85, 31, 8);
    // The date follows its caption, however wide the caption's font runs.
    QLabel* date = label(QString(), IDC_FIRMWARE, 38, 85, 36, 8);
    const int dateLeft = qMax(date->x(), firmware->x() + firmware->width() + 2);
    date->setGeometry(date->geometry().adjusted(dateLeft - date->x(), 0, 0, 0));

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
        FitWidth(open, false);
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
    // A wider window gives its room to the slots' values.
    using Anchor = CDialogTemplate::Anchor;
    m_template.SetAnchors(group(QStringLiteral("Sensors"), 163, 10, 126, 74), Anchor::StretchRight);
    QStringList kinds;
    for (const Quantity& quantity : kQuantities)
        kinds << QString::fromLatin1(quantity.label);
    for (int i = 0; i < 4; ++i) {
        const int y = 21 + 15 * i;
        m_slotList[i] =
            m_template.Place(new QComboBox(this), kSlotKindIds[i], 166, y, 57, kComboHeight);
        m_slotList[i]->addItems(kinds);
        // Out to the group's inner edge: four digits and a unit fit.
        auto* value = m_template.Place(new QLineEdit(this), kSlotValueIds[i], 226, y, 60, 13);
        // The kinds' names whole: the list starts nearer the group's edge and
        // takes what it still lacks from its value.
        const int shortfall = CDialogTemplate::ComboShortfall(m_slotList[i]);
        m_slotList[i]->resize(m_slotList[i]->width() + shortfall, m_slotList[i]->height());
        value->setGeometry(value->geometry().adjusted(shortfall, 0, 0, 0));
        value->setReadOnly(true);
        value->setAlignment(Qt::AlignCenter);
        value->setFocusPolicy(Qt::ClickFocus);
        // The field changes ten times a second. Filled with the dialog's own
        // colour under its rounded frame it looks the same and is opaque, so a
        // new value repaints the field alone, not the group box behind it.
        value->setBackgroundRole(QPalette::Window);
        value->setAutoFillBackground(true);
        m_template.SetAnchors(value, Anchor::StretchRight);
        const int slot = i + 1;
        ConnectCommittedChoice(m_slotList[i], [this, slot](int) { OnSlotKindChanged(slot); });
    }

    auto* info =
        m_template.Place(new QPushButton(QStringLiteral("Info"), this), IDC_INFO, 261, 85, 22, 14);
    info->setAutoDefault(false);  // Enter must not open it
    m_template.SetAnchors(info, Anchor::FollowRight);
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
    m_link.lastPortName = m_startPort.isEmpty() ? settings.lastPortName : m_startPort;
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
    connect(m_dataLoggingPage.get(), &CDataLoggingPage::logFileChanged, this,
            [this](const QString& path) {
                m_dataLogPath = path;
                ShowDataLog();
            });

    m_tab->AddPage(QStringLiteral("Control"), m_controlPage.get());
    m_tab->AddPage(QStringLiteral("Timer"), m_timerPage.get());
    m_tab->AddPage(QStringLiteral("Graph"), m_graphPage.get());
    m_tab->AddPage(QStringLiteral("Data Logging"), m_dataLoggingPage.get());
    m_tab->AddPage(QStringLiteral("Regulation"), m_regulationPage.get());
    InstallSessionRecord();
    InstallProtocolPage();  // the sixth tab
    // The pages' controls sit where their templates put them at the window's
    // least size and follow the pages beyond it.
    for (int i = 0; i < m_tab->PageCount(); ++i) {
        if (auto* page = qobject_cast<CPageBase*>(m_tab->Page(i)))
            page->SetLayoutBase(m_tab->PageRect().size());
    }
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
    if (!m_startPort.isEmpty() && m_link.portName.compare(m_startPort, Qt::CaseInsensitive) != 0)
        SetStatusText(kMessagePane,
                      QStringLiteral("No port %1 is listed: plug the board in and pick its port "
                                     "in the COM-Port list")
                          .arg(m_startPort),
                      true);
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
    for (QLabel*& pane : m_statusPane) {
        pane = new QLabel(m_statusBar);
        pane->setAutoFillBackground(true);
    }
    // The texts before the bar takes its height from them.
    m_statusPane[kClockPane]->setText(QStringLiteral("Time"));
    // The clock's width stays put as the seconds change.
    m_statusPane[kClockPane]->setMinimumWidth(
        m_statusPane[kClockPane]->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 2);
    ShowDataLog();
    ShowRecord();
    m_statusBar->addWidget(m_statusPane[kMessagePane], 1);
    m_statusBar->addWidget(m_statusPane[kRecordPane], 0);
    m_statusBar->addWidget(m_statusPane[kClockPane], 0);
    connect(&m_instrument.Session(), &SessionBinding::sessionStarted, this, [this] {
        m_recordFailure.clear();
        ShowRecord();
    });
    connect(&m_instrument.Session(), &SessionBinding::sessionFinished, this,
            &CPulsaverdeDlg::ShowRecord);
    connect(&m_instrument.Session(), &SessionBinding::recordingFailed, this,
            [this](const QString& message) {
                m_recordFailure = message;
                ShowRecord();
            });

    // The template's size is the least the window takes; the bar lies along
    // its foot below the tabs.
    const int barHeight = m_statusBar->sizeHint().height();
    m_barHeight = barHeight;
    m_leastClient = QSize(clientWidth, qMax(templateHeight, tabBottom + barHeight));
    m_leastTab = m_tab->geometry();
    setMinimumSize(m_leastClient);
    resize(m_leastClient);
    LayoutBody();
}

void CPulsaverdeDlg::LayoutBody() {
    if (m_statusBar == nullptr)
        return;
    const int barHeight = m_barHeight;
    const int wide = qMax(width(), m_leastClient.width());
    const int grownX = wide - m_leastClient.width();
    const int tabWidth = m_leastTab.width() + grownX;

    int bannerRoom = 0;
    if (m_safety != nullptr && !m_safety->Banner()->isHidden()) {
        AlarmBanner* banner = m_safety->Banner();
        const int fitted = banner->hasHeightForWidth() ? banner->heightForWidth(tabWidth) : 0;
        const int bannerHeight = qMax(banner->sizeHint().height(), fitted);
        banner->setGeometry(m_leastTab.x(), m_leastTab.y(), tabWidth, bannerHeight);
        bannerRoom = bannerHeight + 2;
    }
    const QSize least(m_leastClient.width(), m_leastClient.height() + bannerRoom);
    int high = qMax(height(), least.height());
    // The window grew for the banner alone: it gives that room back with it.
    if (bannerRoom < m_bannerRoom && !isMaximized() && !isFullScreen() &&
        height() == m_leastClient.height() + m_bannerRoom)
        high = least.height();
    m_bannerRoom = bannerRoom;
    if (minimumSize() != least)
        setMinimumSize(least);
    if (size() != QSize(wide, high))
        resize(wide, high);

    const int grownY = high - least.height();
    m_tab->setGeometry(m_leastTab.x(), m_leastTab.y() + bannerRoom, tabWidth,
                       m_leastTab.height() + grownY);
    m_statusBar->setGeometry(0, high - barHeight, wide, barHeight);
    m_template.Relayout(QSize(grownX, 0));
}

void CPulsaverdeDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayoutBody();
}

void CPulsaverdeDlg::ShowDataLog() {
    if (m_dataLogPath.isEmpty()) {
        SetStatusText(kMessagePane, QStringLiteral("Data log off"));
        m_statusPane[kMessagePane]->setToolTip(
            QStringLiteral("The Data Logging page writes the slots' values to a file"));
    } else {
        SetStatusText(kMessagePane,
                      QStringLiteral("Data log: %1").arg(QFileInfo(m_dataLogPath).fileName()));
        m_statusPane[kMessagePane]->setToolTip(QDir::toNativeSeparators(m_dataLogPath));
    }
}

void CPulsaverdeDlg::ShowRecord() {
    QLabel* pane = m_statusPane[kRecordPane];
    if (pane == nullptr)
        return;
    const SessionBinding& session = m_instrument.Session();
    if (session.IsRecording()) {
        const QString path = session.CurrentPath();
        // The record's journal holds what is not yet in the file itself.
        const qint64 bytes =
            QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
        const double megabytes = double(bytes) / (1024.0 * 1024.0);
        SetStatusText(kRecordPane,
                      QStringLiteral("Recording, %1 MB")
                          .arg(QString::number(megabytes, 'f', megabytes < 10 ? 1 : 0)));
        pane->setToolTip(QDir::toNativeSeparators(path));
    } else if (!m_recordFailure.isEmpty() && m_link.IsConnected()) {
        SetStatusText(kRecordPane, QStringLiteral("Not recording"), true);
        pane->setToolTip(m_recordFailure);
    } else {
        SetStatusText(kRecordPane, QStringLiteral("No session"));
        pane->setToolTip(QStringLiteral("Each connection to a board is recorded"));
    }
}

QString CPulsaverdeDlg::StatusText(int pane) const {
    if (pane < 0 || pane >= kPaneCount || m_statusPane[pane] == nullptr)
        return {};
    return m_statusPane[pane]->text();
}

bool CPulsaverdeDlg::StatusWarns(int pane) const {
    if (pane < 0 || pane >= kPaneCount || m_statusPane[pane] == nullptr)
        return false;
    return m_statusPane[pane]->palette().color(QPalette::Window) == kWarningColour;
}

QString CPulsaverdeDlg::StatusToolTip(int pane) const {
    if (pane < 0 || pane >= kPaneCount || m_statusPane[pane] == nullptr)
        return {};
    return m_statusPane[pane]->toolTip();
}

void CPulsaverdeDlg::SetStatusText(int pane, const QString& text, bool warn) {
    if (pane < 0 || pane >= kPaneCount || m_statusPane[pane] == nullptr)
        return;
    QLabel* label = m_statusPane[pane];
    label->setText(text);
    if (pane == kMessagePane)
        label->setToolTip(QString());
    QPalette colours = m_statusBar->palette();
    if (warn)
        colours.setColor(QPalette::Window, kWarningColour);
    label->setPalette(colours);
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
    // Asked before anything is switched off or saved: No leaves everything as it was.
    if (!m_closing && !m_protocolPage->ConfirmDiscard()) {
        event->ignore();
        return;
    }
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
        ShowDataLog();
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
        for (QAbstractButton* button : m_valveGroup[v]->buttons()) {
            button->setEnabled(true);
            button->setToolTip({});
        }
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
        for (QAbstractButton* button : m_valveGroup[v]->buttons()) {
            button->setEnabled(false);
            button->setToolTip(QStringLiteral("No board is connected; connect one with the port "
                                              "list to move valve %1.")
                                   .arg(v + 1));
        }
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
    SetStatusText(kMessagePane, QStringLiteral("Connection to %1 lost").arg(portName), true);
    UpdateControls();
}

void CPulsaverdeDlg::OnReconnected(const QString& portName, bool ok) {
    if (m_closing)
        return;
    if (!ok) {
        SetStatusText(kMessagePane,
                      QStringLiteral("%1 is back but no board answered; pick the port to try again")
                          .arg(portName),
                      true);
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
    SetStatusText(kMessagePane, text, true);
    QTimer::singleShot(kRefusalShownMs, this, [this, text] {
        if (m_refusalText == text && StatusText(kMessagePane) == text) {
            m_refusalText.clear();
            ShowDataLog();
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
        m_slotBeyond[i].clear();
        const std::optional<SafetyAlarm::Kind> beyond =
            slotStale[i] ? std::nullopt : alarms.Beyond(kind);
        if (beyond.has_value()) {
            const AlarmRule& rule = alarms.Settings().rules[static_cast<int>(kind)];
            const bool high = *beyond == SafetyAlarm::Kind::High;
            const QString unit = QuantityUnit(kind);
            m_slotBeyond[i] =
                QStringLiteral("%1 is %2 its alarm threshold %3%4; marked until it is back inside.")
                    .arg(QuantityLabel(kind),
                         high ? QStringLiteral("above") : QStringLiteral("below"),
                         QString::number(high ? rule.high : rule.low, 'g', 6),
                         unit.isEmpty() ? QString() : u' ' + unit);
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
        if (field->toolTip() != m_slotBeyond[i]) {
            field->setToolTip(m_slotBeyond[i]);
            QPalette palette = field->palette();
            if (m_slotBeyond[i].isEmpty())
                palette = QPalette();  // the window's own again
            else
                palette.setColor(QPalette::Window, kBeyondColour);
            field->setPalette(palette);
        }
    }
}

// --- Update loop ---

void CPulsaverdeDlg::OnTimer(int id) {
    if (id == 1) {
        m_controlPage->SendValues();
        SetStatusText(kClockPane, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
        if (m_statusPane[kClockPane] != nullptr)
            m_statusPane[kClockPane]->repaint();
        ShowRecord();
        UpdateControls();
    } else if (id == 3) {
        RefreshSensorPanel();
    }
}

// The safety layer's parts of the window: the pages share the gate's owners
// and limits; All off and Safety sit beside Info; the banner takes its own
// room above the tabs while an alarm waits (it is seen before anything else).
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
    for (QWidget* button : {m_safety->AllOffButton(), m_safety->SafetyButton()})
        m_template.SetAnchors(button, CDialogTemplate::Anchor::FollowRight);
    connect(m_safety->Banner(), &AlarmBanner::changed, this, &CPulsaverdeDlg::LayoutBody);
}
