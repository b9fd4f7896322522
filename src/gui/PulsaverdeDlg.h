#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLoggingCategory>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <memory>

#include "core/Instrument.h"
#include "gui/widgets/DialogTemplate.h"
#include "link/DeviceLink.h"

class CControlPage;
class FlowTuningDialog;
class CTimerPage;
class CGraphPage;
class CDataLoggingPage;
class CRegulationPage;
class CalibrationWizard;
class CProtocolPage;
class ProtocolBinding;
class SessionBinding;
class CTabCtrlEx;
class QButtonGroup;
class QLabel;
class QStatusBar;

Q_DECLARE_LOGGING_CATEGORY(lcApp)

// Top-left corner for a window of the given outer size so that it sits in the
// bottom-right corner of the work area, frame included.
QPoint BottomRightPlacement(const QRect& workArea, const QSize& frameSize);

// The port list: the present ports are listed again each time it drops down.
class CPortComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;

signals:
    void aboutToDropDown();
};

// The main window: port panel, sensor panel, the five tabs and the status bar.
class SafetyControls;

class CPulsaverdeDlg : public QDialog, public IConnectNotifier {
    Q_OBJECT
public:
    // Builds the window and runs its initialisation: loads the main settings,
    // connects to startPort (none given: the remembered port) and starts the
    // update timers. core: the board's core, owned elsewhere (a rack), which
    // must outlive the window; none: the window makes its own.
    explicit CPulsaverdeDlg(QWidget* parent = nullptr, const QString& startPort = QString(),
                            Instrument* core = nullptr);
    ~CPulsaverdeDlg() override;

    CDeviceLink& Link() { return m_link; }
    Instrument& Core() { return m_instrument; }
    SessionBinding& Recording() { return m_instrument.Session(); }
    // Opens (on first use loads) the history plot on the session being recorded.
    void OnHistory();
    // Where the record's and the history plot's modules are looked for
    // (default: next to the program, then the installed folder).
    void UseModulesFrom(const QStringList& folders);
    QWidget* HistoryWindow() const { return m_history; }

    // The link's connect failures, shown without an owner window.
    void ShowConnectError(const QString& text) override;

    // --- Port panel ---
    void EnumeratePorts();
    void OnPortChanged();
    void ConnectSelectedPort();
    // The link's Connect has ended: fills the panel or resets it.
    void OnConnected(bool connected);
    void ResetPanel();
    void OnInfo();
    // A row's unit switch: µl/min opens the flow loop's view on the channel;
    // back to volts ends a loop that drives it.
    void OnFlowUnitChosen(int channel, bool flow);

    // --- Sensor panel ---
    void RefreshSensorPanel();
    void OnSlotKindChanged(int slot);  // slot 1..4
    // Switches the kind's stream on; an unanswered or refused one resets the slot later.
    void ActivateSensor(int slot, SensorKind kind);
    void DeactivateSensor(SensorKind kind);
    // The slot back to NONE without switching anything.
    void ResetSlot(int slot);
    double SensorValue(SensorKind kind) const;
    QString FormatSensorValue(SensorKind kind) const;

    // --- Update loop and closing ---
    void OnTimer(int id);  // 1: pump values and clock, 3: sensor panel (after each core refresh)
    void OnClose();

    // Moves the members into the controls: firmware label and slot value texts.
    void UpdateControls();

    // Controls of the template by id.
    QWidget* GetDlgItem(int id) const { return m_template.Item(id); }
    template <typename W>
    W* Item(int id) const {
        return m_template.ItemAs<W>(id);
    }
    const CDialogTemplate& Template() const { return m_template; }
    CTabCtrlEx* TabCtrl() const { return m_tab; }
    CProtocolPage* ProtocolPage() const { return m_protocolPage.get(); }
    ProtocolBinding* Protocols() { return &m_instrument.Protocols(); }
    SafetyControls* Safety() const { return m_safety; }
    // The status bar's panes: what just happened or the data log file, the
    // session record, the clock.
    enum StatusPane { kMessagePane = 0, kClockPane = 1, kRecordPane = 2, kPaneCount = 3 };
    QString StatusText(int pane) const;
    // The pane is coloured: what it says is wrong.
    bool StatusWarns(int pane) const;
    // The whole path of the data log file behind the message pane's name.
    QString StatusToolTip(int pane) const;
    // The one-second loop runs and the panel follows the core's refresh.
    bool AreTimersRunning() const { return m_timer1.isActive() && m_panelFollowsCore; }

    CControlPage* ControlPage() const { return m_controlPage.get(); }
    CTimerPage* TimerPage() const { return m_timerPage.get(); }
    CGraphPage* GraphPage() const { return m_graphPage.get(); }
    CDataLoggingPage* DataLoggingPage() const { return m_dataLoggingPage.get(); }
    CRegulationPage* RegulationPage() const { return m_regulationPage.get(); }

    QString firmwareText;                         // shown by the firmware label
    std::int32_t minimumFirmwareDate = 20221001;  // replaced by the built-in limit
    bool debugMode = false;                       // kept in the settings, used by nothing else
    SensorKind slotKind[4] = {SensorKind::None, SensorKind::None, SensorKind::None,
                              SensorKind::None};
    QString slotText[4];
    bool slotStale[4] = {};  // the slot's stream has been silent too long

public slots:
    // Enter and Escape never close the window; only the close request does.
    void accept() override {}
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Why a slot's value is marked: it is beyond an alarm threshold, for as
    // long as it is, acknowledged or not; empty: inside.
    QString m_slotBeyond[4];
    // The tabs, the alarm banner above them and the status bar in the window's
    // present size; the window grows to make room for the banner.
    void LayoutBody();
    // The data log's state in the message pane, when nothing else is said there.
    void ShowDataLog();
    // The session record's state and size, each second.
    void ShowRecord();
    void OnInitDialog();
    void SetWindowTitle();
    void BuildControls();
    void CreateStatusBar();
    void PlaceWindow();
    void SetStatusText(int pane, const QString& text, bool warn = false);
    void OnPortLost(const QString& portName);
    // The instrument connected a returned board again (see Instrument::reconnected).
    void OnReconnected(const QString& portName, bool ok);
    void InstallSafety();
    void InstallProtocolPage();   // in PulsaverdeDlgProtocol.cpp
    void InstallSessionRecord();  // in PulsaverdeDlgRecord.cpp
    void NotifyDriverInstalled(int driver);
    // The window's own commands (valves, fluid, streams) as the Manual source.
    Verdict SendManual(const BoardCommand& command);
    // A refused command's reason, in the status bar for a while.
    void ShowRefusal(const QString& text);
    // The valves shown open or closed, as the board was last told.
    void ShowValves();

    CDialogTemplate m_template;
    // The board's core: link, gate, alarms, session record, protocol runner,
    // data logs; it refreshes itself. The window's own when none was given.
    std::unique_ptr<Instrument> m_ownCore;
    Instrument& m_instrument;
    CDeviceLink& m_link = m_instrument.Link();
    QPointer<QWidget> m_history;  // the history plot's window, once opened
    QStringList m_moduleFolders;
    SafetyControls* m_safety = nullptr;
    CTabCtrlEx* m_tab = nullptr;
    // Pages are owned here and live as long as the dialog object.
    std::unique_ptr<CControlPage> m_controlPage;
    std::unique_ptr<FlowTuningDialog> m_flowDialog;  // made when first asked for
    std::unique_ptr<CTimerPage> m_timerPage;
    std::unique_ptr<CGraphPage> m_graphPage;
    std::unique_ptr<CDataLoggingPage> m_dataLoggingPage;
    std::unique_ptr<CRegulationPage> m_regulationPage;
    std::unique_ptr<CalibrationWizard> m_calibrationWizard;  // made when first opened
    std::unique_ptr<CProtocolPage> m_protocolPage;

    CPortComboBox* m_portList = nullptr;
    QComboBox* m_fluidList = nullptr;
    QComboBox* m_slotList[4] = {};
    QButtonGroup* m_valveGroup[2] = {};
    QStatusBar* m_statusBar = nullptr;
    QLabel* m_statusPane[kPaneCount] = {};
    QSize m_leastClient;      // the window's least size without the banner
    QRect m_leastTab;         // the tabs' place in it
    int m_barHeight = 0;      // the status bar's, as it was first laid out
    int m_bannerRoom = 0;     // height the banner takes above the tabs, 0 while hidden
    QString m_recordFailure;  // why the record of this connection stopped, empty: it did not

    QTimer m_timer1;
    bool m_panelFollowsCore = false;  // from the end of the set-up until the close
    bool m_placed = false;
    bool m_closing = false;
    quint64 m_slotPick[4] = {};  // counts each slot's picks, so a late answer meets only its own
    static constexpr int kRefusalShownMs = 5000;
    QString m_refusalText;         // the refusal the status bar shows, empty: none
    QString m_dataLogPath;         // the data log file being written, empty: none
    QString m_startPort;           // asked for on the command line, empty: the remembered one
    quint64 m_connectAttempt = 0;  // a late Connect result for an older pick is ignored
};
