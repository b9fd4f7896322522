// The main window against the simulated board on a pty: start-up, port panel,
// sensor panel, update loop, closing and a lost board.
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QUndoStack>
#include <QtTest>
#include <limits>
#include <memory>

#include "SimBoard.h"
#include "board/DeviceTypes.h"
#include "core/AlarmMonitor.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/GraphPage.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/pages/RegulationPage.h"
#include "gui/pages/RegulationPageIds.h"
#include "gui/pages/TimerPage.h"
#include "gui/pages/TimerPageIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TabCtrlEx.h"
#include "gui/widgets/TimeChart.h"
#include "settings/ErrorLog.h"
#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"
#include "support/UserInput.h"

using namespace MainDlg;

namespace {

// Captures the window's own debug lines (which page heard of which driver).
QStringList g_appLog;
QtMessageHandler g_previousHandler = nullptr;

void CaptureAppLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category != nullptr && QByteArray(context.category) == "pulsaverde.app") {
        g_appLog << message;
        return;
    }
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
}

// A settings store that can never be opened, as a key without access rights.
class CLockedSettings final : public ISettingsBackend {
public:
    int Open(bool& existed) override {
        existed = false;
        return 5;
    }
    void Close() override {}
    bool ReadDword(const QString&, quint32&) override { return false; }
    bool ReadString(const QString&, QString&, int) override { return false; }
    bool WriteDword(const QString&, quint32) override { return false; }
    bool WriteString(const QString&, const QString&) override { return false; }
};

QString SettingsFilePath() {
    return QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).fileName();
}

int CountLines(const QString& path, const QString& needle) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromLatin1(file.readAll()).count(needle);
}

}  // namespace

// A settings store that accepts everything and keeps nothing: closing a window
// after a test costs no disk writes.
class CDiscardSettings final : public ISettingsBackend {
public:
    int Open(bool& existed) override {
        existed = true;
        return 0;
    }
    void Close() override {}
    bool ReadDword(const QString&, quint32&) override { return false; }
    bool ReadString(const QString&, QString&, int) override { return false; }
    bool WriteDword(const QString&, quint32) override { return true; }
    bool WriteString(const QString&, const QString&) override { return true; }
};

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    // Starts the board (unless options is empty) and then the window with the given
    // remembered port, as the program starts.
    void StartBoard(const SimOptions& options = {}) {
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());
    }
    void StartWindow(const QString& rememberedPort) {
        StartWindowConnecting(rememberedPort);
        WaitForConnect();
    }
    // Leaves the window while the link's thread may still be connecting.
    void StartWindowConnecting(const QString& rememberedPort) {
        SaveMainSettings(rememberedPort, false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
    }
    // Until the board's answer to Connect (or its absence) has reached the window.
    void WaitForConnect() {
        QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->StatusText(0).startsWith(QStringLiteral("Connecting to ")),
                                 5000);
    }
    // Until everything queued for the board is served and its results are in.
    void Settle() {
        QVERIFY(m_dlg->Link().WaitIdle());
        QCoreApplication::processEvents();
        QVERIFY(m_dlg->Link().WaitIdle());
        QCoreApplication::processEvents();
    }
    QComboBox* PortList() const { return m_dlg->Item<QComboBox>(IDC_PORT); }
    QComboBox* Slot(int slot) const { return m_dlg->Item<QComboBox>(kSlotKindIds[slot - 1]); }
    QString FirmwareLabel() const { return m_dlg->Item<QLabel>(IDC_FIRMWARE)->text(); }
    bool ValvesEnabled() const {
        for (int id : {IDC_VALVE1_OPEN, IDC_VALVE1_CLOSED, IDC_VALVE2_OPEN, IDC_VALVE2_CLOSED}) {
            if (!m_dlg->Item<QRadioButton>(id)->isEnabled())
                return false;
        }
        return true;
    }
    // A greyed valve button says why; a usable one says nothing of it.
    bool ValvesSayWhyGreyed() const {
        for (int id : {IDC_VALVE1_OPEN, IDC_VALVE1_CLOSED, IDC_VALVE2_OPEN, IDC_VALVE2_CLOSED}) {
            const auto* button = m_dlg->Item<QRadioButton>(id);
            const QString tip = button->toolTip();
            if (button->isEnabled() ? !tip.isEmpty()
                                    : !tip.startsWith(QStringLiteral("No board is connected")))
                return false;
        }
        return true;
    }
    bool ValvesClosedChecked() const {
        return m_dlg->Item<QRadioButton>(IDC_VALVE1_CLOSED)->isChecked() &&
               m_dlg->Item<QRadioButton>(IDC_VALVE2_CLOSED)->isChecked() &&
               !m_dlg->Item<QRadioButton>(IDC_VALVE1_OPEN)->isChecked() &&
               !m_dlg->Item<QRadioButton>(IDC_VALVE2_OPEN)->isChecked();
    }
    QList<bool> DriverBoxes() const {
        QList<bool> checked;
        for (int id : kDriverIds)
            checked << m_dlg->Item<QCheckBox>(id)->isChecked();
        return checked;
    }
    // Selects a slot kind as the user does, from the dropped-down list.
    void ChooseKind(int slot, SensorKind kind) { PickEntry(Slot(slot), static_cast<int>(kind)); }
    int CountReceived(const QString& command) const { return m_sim->Received().count(command); }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        // The fonts the program itself takes.
        CDialogTemplate::InstallFontSubstitutions();
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.app.debug=true"));
        g_previousHandler = qInstallMessageHandler(CaptureAppLog);
    }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init() {
        m_prompts = std::make_unique<CFakePrompts>();
        g_appLog.clear();
        // The slots' kinds are kept for the board at the close: every case
        // starts as a user who has chosen none on the board yet.
        QSettings store(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde"));
        store.remove(QStringLiteral("Boards"));
        for (unsigned n = 1; n <= kSlotCount; ++n)
            store.remove(SettingKeys::Numbered(SettingKeys::kSlotKind, n));
    }
    void cleanup() {
        SetSettingsBackend(nullptr);
        if (m_dlg)
            m_dlg->OnClose();
        m_dlg.reset();
        if (m_sim)
            m_sim->Stop();
        m_sim.reset();
        m_prompts.reset();
    }

    // Unsaved protocol edits mark the Protocol tab and are asked about before
    // the window closes; No keeps the window open.
    void unsavedProtocolAsksBeforeClosing() {
        StartWindow(QString());
        CProtocolPage* page = m_dlg->ProtocolPage();
        QTabBar* tabs = m_dlg->TabCtrl()->TabBar();
        const int tab = tabs->count() - 1;
        QCOMPARE(tabs->tabText(tab), QStringLiteral("Protocol"));
        auto* add = page->Item<QComboBox>(ProtocolPageIds::kAddType);
        add->showPopup();
        add->setCurrentIndex(add->findText(QStringLiteral("wait")));
        add->hidePopup();
        emit add->activated(add->currentIndex());
        QCOMPARE(tabs->tabText(tab), QStringLiteral("Protocol *"));

        m_prompts->answers = {QMessageBox::No};
        QVERIFY(!m_dlg->close());
        QCOMPARE(m_prompts->boxes.size(), 1);
        QVERIFY2(m_prompts->boxes[0].text.contains(QLatin1String("not saved")),
                 qPrintable(m_prompts->boxes[0].text));
        page->UndoStack()->undo();
        QCOMPARE(tabs->tabText(tab), QStringLiteral("Protocol"));
        page->UndoStack()->redo();
        m_prompts->answers = {QMessageBox::Yes};
        QVERIFY(m_dlg->close());
        QCOMPARE(m_prompts->boxes.size(), 2);
    }

    // The remembered port is selected and connected when present, forgotten silently
    // when not; the names are matched ignoring case.
    void startUp_data() {
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<bool>("connected");
        QTest::newRow("present") << "SIM1" << true;
        QTest::newRow("present, other case") << "sim1" << true;
        QTest::newRow("absent") << "SIM7" << false;
    }
    void startUp() {
        QFETCH(QString, remembered);
        QFETCH(bool, connected);
        StartBoard();
        StartWindowConnecting(remembered);
        // The handshake runs on the link's thread; the window says so meanwhile.
        QCOMPARE(m_dlg->StatusText(0), connected ? QStringLiteral("Connecting to SIM1 ...")
                                                 : QStringLiteral("Data log off"));
        WaitForConnect();
        QCOMPARE(m_dlg->StatusText(0), QStringLiteral("Data log off"));

        QVERIFY(m_prompts->boxes.isEmpty());
        QCOMPARE(PortList()->itemText(0), QStringLiteral("NONE"));
        QVERIFY(PortList()->findText(QStringLiteral("SIM1")) > 0);
        QCOMPARE(PortList()->currentText(),
                 connected ? QStringLiteral("SIM1") : QStringLiteral("NONE"));
        QCOMPARE(m_dlg->Link().portName, connected ? QStringLiteral("SIM1") : QString());
        QCOMPARE(m_sim->Received().contains(QStringLiteral("V")), connected);
        if (!connected)
            QCOMPARE(m_dlg->Link().lastPortName, QString());
        QCOMPARE(FirmwareLabel(), connected ? QStringLiteral("20230317") : QString());
        QCOMPARE(ValvesEnabled(), connected);
        QVERIFY(ValvesSayWhyGreyed());
        QVERIFY(ValvesClosedChecked());
        QCOMPARE(DriverBoxes(), (QList<bool>{connected, connected, false, connected}));
        QVERIFY(m_dlg->AreTimersRunning());
        QVERIFY(m_dlg->windowTitle().endsWith(QStringLiteral(" - Tervane Fluidik GmbH")));
        QVERIFY(m_dlg->windowTitle().startsWith(QStringLiteral("Pulsaverde App ")));
        QCOMPARE(m_dlg->minimumFirmwareDate, 20230317);

        // From the first refresh every value field shows "-".
        m_dlg->OnTimer(3);
        for (int id : kSlotValueIds)
            QCOMPARE(m_dlg->Item<QLineEdit>(id)->text(), "-");
    }

    // "NONE" switches the board off and resets the panel without a message.
    void selectingNone_switchesOffAndResets() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        QCOMPARE(FirmwareLabel(), QStringLiteral("20230317"));
        m_sim->ClearReceived();

        PickEntry(PortList(), 0);

        QVERIFY(m_sim->WaitForReceived(QStringLiteral("POFF"), 5000));
        QCOMPARE(m_dlg->Link().portName, QString());
        QCOMPARE(FirmwareLabel(), QString());
        QCOMPARE(DriverBoxes(), (QList<bool>{false, false, false, false}));
        QVERIFY(!ValvesEnabled());
        QVERIFY(ValvesSayWhyGreyed());
        QVERIFY(ValvesClosedChecked());
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // The user leaves a port while its board has not answered yet: the late
    // failure is neither shown nor undoes the newer choice.
    void portLeftWhileConnecting_lateResultIgnored() {
        SimOptions options;
        options.silent = true;
        StartBoard(options);
        StartWindowConnecting(QStringLiteral("SIM1"));
        QCOMPARE(m_dlg->StatusText(0), QStringLiteral("Connecting to SIM1 ..."));
        QVERIFY(m_dlg->Link().IsConnecting());

        PickEntry(PortList(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->Link().IsConnecting(), 5000);
        Settle();

        QVERIFY(m_prompts->boxes.isEmpty());
        QCOMPARE(PortList()->currentText(), QStringLiteral("NONE"));
        QCOMPARE(m_dlg->Link().portName, QString());
        QVERIFY(!m_dlg->Link().IsConnected());
        QVERIFY(!m_dlg->Link().IsPortOpen());
        QCOMPARE(FirmwareLabel(), QString());
        QVERIFY(!ValvesEnabled());
    }

    // A listed port that cannot be opened: the link's message reaches the user,
    // and the panel falls back to "NONE".
    void unopenablePort_toldAndReset() {
        const QString ports = QDir(m_runtime.path()).filePath(QStringLiteral("pulsaverde-ports"));
        QVERIFY(QDir().mkpath(ports));
        const QString dangling = QDir(ports).filePath(QStringLiteral("SIM5"));
        QVERIFY(QFile::link(QDir(m_runtime.path()).filePath(QStringLiteral("gone")), dangling));
        StartWindow(QStringLiteral("SIM5"));
        QFile::remove(dangling);

        QCOMPARE(m_prompts->boxes.size(), 1);
        const CFakePrompts::Box box = m_prompts->boxes.first();
        QVERIFY2(box.text.startsWith(QStringLiteral(
                     "Unable to open connection to\nSIM5\nUnable to open serial port")),
                 qPrintable(box.text));
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(PortList()->currentText(), QStringLiteral("NONE"));
        QCOMPARE(m_dlg->Link().portName, QString());
        QCOMPARE(FirmwareLabel(), QString());
        QVERIFY(!ValvesEnabled());
    }

    // Dropping the list down lists the ports again: the port is closed without
    // switch-off commands, stays selected and is reopened by the next poll.
    void dropDown_closesPortQuietly() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        m_dlg->OnTimer(3);
        QVERIFY(m_dlg->Link().IsPortOpen());
        m_sim->ClearReceived();

        PortList()->showPopup();
        QVERIFY(m_dlg->Link().WaitIdle());
        QVERIFY(!m_dlg->Link().IsPortOpen());
        PortList()->hidePopup();

        QCOMPARE(PortList()->currentText(), QStringLiteral("SIM1"));
        QCOMPARE(m_dlg->Link().portName, QStringLiteral("SIM1"));
        QVERIFY(m_dlg->Link().IsConnected());
        m_dlg->OnTimer(3);
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->Link().IsPortOpen(), 5000);
        QCOMPARE(m_dlg->Link().Snapshot().portName, QStringLiteral("SIM1"));
        Settle();
        QCOMPARE(m_sim->Received(), QStringList());
        QCOMPARE(FirmwareLabel(), QStringLiteral("20230317"));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // After the Info dialog the label shows the link's date, 0 when no board was seen.
    void info_withoutBoard_showsZero() {
        StartWindow(QString());
        QTimer::singleShot(300, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->done(QDialog::Rejected);
        });
        m_dlg->OnInfo();
        m_dlg->UpdateControls();
        QCOMPARE(FirmwareLabel(), QStringLiteral("0"));
    }

    // One day short of the limit: warned, panel disabled, the link stays connected.
    void outdatedFirmware_warnsAndKeepsLink() {
        SimOptions options;
        options.firmwareDate = 20230316;
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));

        QCOMPARE(m_prompts->boxes.size(), 1);
        const CFakePrompts::Box box = m_prompts->boxes.first();
        QCOMPARE(box.text,
                 QStringLiteral("Firmware update recommended, since this Appversion is not "
                                "downward compatible."));
        QCOMPARE(box.caption, QStringLiteral("Attention"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(FirmwareLabel(), QStringLiteral("20230316"));
        QVERIFY(!ValvesEnabled());
        QCOMPARE(DriverBoxes(), (QList<bool>{false, false, false, false}));
        QCOMPARE(m_dlg->Link().portName, QStringLiteral("SIM1"));
        QVERIFY(g_appLog.filter(QStringLiteral("OnDriverInstalled")).isEmpty());
    }

    // Only the installed drivers are checked; every page hears of each, in order.
    void installedDrivers_checkedAndAnnouncedInOrder() {
        SimOptions options;
        options.drivers = QStringLiteral("AT");
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));

        QCOMPARE(DriverBoxes(), (QList<bool>{false, true, false, true}));
        QVERIFY(ValvesEnabled());
        QStringList expected;
        for (int driver : {2, 4}) {
            for (const char* page : {"CControlPage", "CTimerPage", "CGraphPage", "CDataLoggingPage",
                                     "CRegulationPage"}) {
                expected << QStringLiteral("OnDriverInstalled %1 %2")
                                .arg(driver)
                                .arg(QString::fromLatin1(page));
            }
        }
        QCOMPARE(g_appLog.filter(QStringLiteral("OnDriverInstalled")), expected);
    }

    // Stream switching: one command per stream, the old kind off before the new one on.
    void slotSwitching() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        m_sim->ClearReceived();

        // Picked faster than the board answers: the second slot of a kind that is
        // being switched on sends nothing, and switching it off waits for the answer.
        ChooseKind(1, SensorKind::Pressure);
        ChooseKind(2, SensorKind::Pressure);
        QCOMPARE(m_dlg->DataLoggingPage()->slotKind[1], SensorKind::Pressure);

        ChooseKind(1, SensorKind::LiquidFlow);
        Settle();
        QCOMPARE(CountReceived(QStringLiteral("DPON")), 1);
        QCOMPARE(CountReceived(QStringLiteral("DPOFF")), 1);
        QCOMPARE(CountReceived(QStringLiteral("DFON")), 1);
        const QStringList received = m_sim->Received();
        const qsizetype off = received.indexOf(QStringLiteral("DPOFF"));
        const qsizetype on = received.indexOf(QStringLiteral("DFON"));
        QVERIFY2(off >= 0 && on > off, qPrintable(received.join(QLatin1Char(' '))));
        QCOMPARE(m_dlg->slotKind[0], SensorKind::LiquidFlow);
        QCOMPARE(m_dlg->DataLoggingPage()->slotKind[0], SensorKind::LiquidFlow);
        // Slot 2 still shows Pressure although its stream is off now.
        QCOMPARE(Slot(2)->currentIndex(), static_cast<int>(SensorKind::Pressure));
        QVERIFY(!m_dlg->Link().IsStreamOn(SensorKind::Pressure));
        QVERIFY(m_prompts->boxes.isEmpty());

        // The slot's value reaches its field and the logging page.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_dlg->Link().Snapshot().valueTimeNs[static_cast<int>(SensorKind::LiquidFlow)] != 0,
            5000);
        m_dlg->RefreshSensorPanel();
        QVERIFY(QRegularExpression(QStringLiteral("^-?\\d+ ul/min$"))
                    .match(m_dlg->Item<QLineEdit>(IDC_SLOT1_VALUE)->text())
                    .hasMatch());
        QCOMPARE(m_dlg->DataLoggingPage()->slotValue[0], m_dlg->Link().flow * 1000.0);
    }

    // The panel follows the core's own refresh, each one as it happens, from
    // the set-up until the window closes.
    void panelFollowsTheCoresRefresh() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        ChooseKind(1, SensorKind::Pressure);
        auto* field = m_dlg->Item<QLineEdit>(IDC_SLOT1_VALUE);
        QTRY_VERIFY_WITH_TIMEOUT(field->text().endsWith(QStringLiteral(" mbar")), 5000);

        field->setText(QStringLiteral("stale"));
        m_dlg->Core().Tick();
        QVERIFY2(field->text().endsWith(QStringLiteral(" mbar")), qPrintable(field->text()));

        QVERIFY(m_dlg->close());
        field->setText(QStringLiteral("stale"));
        m_dlg->Core().Tick();
        QCOMPARE(field->text(), QStringLiteral("stale"));
    }

    // A flow sensor that does not answer: one message, the slot back on NONE.
    void failedLiquidFlow_fallsBackToNone() {
        SimOptions options;
        options.errorAnswers = true;
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        QSignalSpy changes(Slot(1), &QComboBox::currentIndexChanged);

        ChooseKind(1, SensorKind::LiquidFlow);

        QTRY_COMPARE_WITH_TIMEOUT(m_prompts->boxes.size(), 1, 5000);
        Settle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        QCOMPARE(m_prompts->boxes.first().text, QStringLiteral("Flowsensor not responsive."));
        QCOMPARE(m_prompts->boxes.first().caption, QStringLiteral("Error"));
        QCOMPARE(m_prompts->boxes.first().icon, QMessageBox::Critical);
        QCOMPARE(Slot(1)->currentIndex(), 0);
        QCOMPARE(changes.count(), 1);  // the user's choice only; the fall-back is silent
        QCOMPARE(m_dlg->slotKind[0], SensorKind::None);
        QCOMPARE(m_dlg->DataLoggingPage()->slotKind[0], SensorKind::None);
        QVERIFY(!m_dlg->Link().IsStreamOn(SensorKind::LiquidFlow));
        m_dlg->RefreshSensorPanel();
        QCOMPARE(m_dlg->Item<QLineEdit>(IDC_SLOT1_VALUE)->text(), QStringLiteral("-"));
    }

    // Without a board the acknowledged kinds fail with their own text; the others do not.
    void switchingWithoutBoard_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("Liquid Flow") << 1 << "Flowsensor not responsive.";
        QTest::newRow("Pressure") << 2 << "Pressuresensor not responsive.";
        QTest::newRow("Therm. Conduct.") << 3 << "Thermal Conductivity Sensor not responsive.";
        QTest::newRow("Analog 2") << 5 << "";
        QTest::newRow("Gas Flow") << 7 << "";
    }
    void switchingWithoutBoard() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        StartWindow(QString());

        ChooseKind(3, static_cast<SensorKind>(kind));

        if (!message.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(m_prompts->boxes.size(), 1, 5000);
        Settle();
        QCOMPARE(m_prompts->boxes.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty())
            QCOMPARE(m_prompts->boxes.first().text, message);
        QCOMPARE(Slot(3)->currentIndex(), message.isEmpty() ? kind : 0);
        QCOMPARE(m_dlg->DataLoggingPage()->slotKind[2],
                 static_cast<SensorKind>(message.isEmpty() ? kind : 0));
    }

    // Display texts of every kind, in the C number format whatever the locale.
    void formats_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<double>("reading");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("NONE") << 0 << 7.0 << 0.0 << "-";
        QTest::newRow("Liquid Flow") << 1 << 0.0123456 << 12.3456 << "12 ul/min";
        QTest::newRow("Pressure") << 2 << 0.125 << 125.0 << "125 mbar";
        QTest::newRow("Pressure below zero") << 2 << -0.0126 << -12.6 << "-13 mbar";
        QTest::newRow("Therm. Conduct.") << 3 << 1234.4 << 1234.4 << "1234";
        QTest::newRow("Analog 1 half scale") << 4 << 2048.0 << 2.5 << "2.50 V";
        QTest::newRow("Analog 2 full scale") << 5 << 4095.0 << 4095.0 * 5 / 4096 << "5.00 V";
        QTest::newRow("Analog 3") << 6 << 1000.0 << 1000.0 * 5 / 4096 << "1.22 V";
        QTest::newRow("Gas Flow") << 7 << 12.6 << 12.6 << "13 sccm";
        QTest::newRow("no selection") << -1 << 7.0 << 0.0 << "";
    }
    void formats() {
        QFETCH(int, kind);
        QFETCH(double, reading);
        QFETCH(double, value);
        QFETCH(QString, text);
        StartWindow(QString());
        CDeviceLink& link = m_dlg->Link();
        link.flow = link.pressure = link.thermalConductivity = reading;
        link.analog1 = link.analog2 = link.analog3 = link.gasFlow = reading;
        const auto sensor = static_cast<SensorKind>(kind);

        QCOMPARE(m_dlg->SensorValue(sensor), value);
        QCOMPARE(m_dlg->FormatSensorValue(sensor), text);
    }

    // The chart gets flow and pressure whatever the slots show (all NONE here).
    void chartGetsFlowAndPressure() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        QVERIFY(m_dlg->GraphPage() != nullptr);
        CDeviceLink& link = m_dlg->Link();
        link.StreamOn(SensorKind::LiquidFlow);
        link.StreamOn(SensorKind::Pressure);
        // CH6 pumps about 1.4 ml/min on the board.
        QVERIFY(m_dlg->Core()
                    .Gate()
                    .Submit({BoardCommand::Op::ChannelOn, 5}, CommandSource::Manual)
                    .allowed);
        // The window's own refresh takes the values in.
        QTRY_VERIFY_WITH_TIMEOUT(link.flow > 0.5 && link.pressure > 0.3, 10000);
        for (int slot = 1; slot <= 4; ++slot)
            QCOMPARE(Slot(slot)->currentIndex(), 0);

        m_dlg->RefreshSensorPanel();
        auto* chart = m_dlg->GraphPage()->m_chart;
        QVERIFY(chart != nullptr);
        QCOMPARE(chart->flowValue, static_cast<float>(link.flow));
        QCOMPARE(chart->pressureValue, static_cast<float>(link.pressure));
    }

    // Valve buttons send on every click, also on the one already checked; the fluid
    // list sends its index.
    void valvesAndFluid() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        m_sim->ClearReceived();

        m_dlg->Item<QRadioButton>(IDC_VALVE1_OPEN)->click();
        m_dlg->Item<QRadioButton>(IDC_VALVE1_OPEN)->click();
        m_dlg->Item<QRadioButton>(IDC_VALVE2_CLOSED)->click();
        PickEntry(m_dlg->Item<QComboBox>(IDC_FLUID), 1);
        PickEntry(m_dlg->Item<QComboBox>(IDC_FLUID), 1);  // the same fluid again sends nothing

        QVERIFY(m_sim->WaitForReceived(QStringLiteral("L1"), 5000));
        QCOMPARE(m_sim->Received(), (QStringList{"V1ON", "V1ON", "V2OFF", "L1"}));
        QVERIFY(!m_dlg->Item<QRadioButton>(IDC_VALVE1_CLOSED)->isChecked());
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE2_CLOSED)->isChecked());
    }

    // The connect's switch-off moves the valves to their safe positions: the
    // buttons show where they went, whatever the window's own clicks were.
    void valvesShowTheConnectsSwitchOff() {
        SafetyLimits limits;
        LoadSafetyLimits(limits);
        const SafetyLimits before = limits;
        limits.valveSafeOpen[1] = true;
        SaveSafetyLimits(limits);
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        Settle();
        SaveSafetyLimits(before);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("V2ON"), 5000));
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE1_CLOSED)->isChecked());
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE2_OPEN)->isChecked());
        QCOMPARE(m_dlg->Core().State().ValveOpen(2), std::optional<bool>(true));
    }

    // Valves and fluid set by another sender (a protocol, a script) show in the
    // window at once; a refused one leaves the buttons as they are.
    void valvesAndFluidOfOtherSenders() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        CommandGate& gate = m_dlg->Core().Gate();
        using Op = BoardCommand::Op;
        QVERIFY(gate.TakeOutput(Output::Valve2, CommandSource::Protocol));
        QVERIFY(
            gate.Submit({Op::OpenValve, 2, 0, SensorKind::None}, CommandSource::Protocol).allowed);
        gate.ReleaseOutput(Output::Valve2, CommandSource::Protocol);
        QVERIFY(gate.Submit({Op::SetFluid, 0, 1, SensorKind::None}, CommandSource::Api).allowed);
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE2_OPEN)->isChecked());
        QCOMPARE(m_dlg->Item<QComboBox>(IDC_FLUID)->currentIndex(), 1);

        QVERIFY(gate.TakeOutput(Output::Valve1, CommandSource::Regulation));
        QVERIFY(
            !gate.Submit({Op::OpenValve, 1, 0, SensorKind::None}, CommandSource::Protocol).allowed);
        QVERIFY(!m_dlg->Item<QRadioButton>(IDC_VALVE1_OPEN)->isChecked());
        gate.ReleaseOutput(Output::Valve1, CommandSource::Regulation);
    }

    // Timer 1 carries a changed frequency to the board and shows the time of day.
    void timer1_pushesFrequencyAndClock() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        QCOMPARE(m_dlg->StatusText(0), QStringLiteral("Data log off"));
        m_sim->ClearReceived();

        m_dlg->ControlPage()->EnterFrequency(1, 123);
        m_dlg->OnTimer(1);

        QVERIFY(m_sim->WaitForReceived(QStringLiteral("F1=123"), 5000));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"))
                    .match(m_dlg->StatusText(1))
                    .hasMatch());
        QCOMPARE(m_sim->Received().filter(QRegularExpression(QStringLiteral("^F[02]="))),
                 QStringList());

        emit m_dlg->DataLoggingPage()->logFileChanged(QStringLiteral("/data/a.txt"));
        QCOMPARE(m_dlg->StatusText(0), QStringLiteral("Data log: a.txt"));
    }

    // The port given on the command line is connected at start in place of
    // the remembered one; one not listed is said in colour and nothing connects.
    void startPortOverridesTheRememberedOne_data() {
        QTest::addColumn<QString>("startPort");
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("shown");
        QTest::newRow("listed, none remembered") << "SIM1"
                                                 << ""
                                                 << "SIM1";
        QTest::newRow("listed, another remembered") << "sim1"
                                                    << "SIM7"
                                                    << "SIM1";
        QTest::newRow("not listed, a listed one remembered") << "SIM9"
                                                             << "SIM1"
                                                             << "NONE";
    }
    void startPortOverridesTheRememberedOne() {
        QFETCH(QString, startPort);
        QFETCH(QString, remembered);
        QFETCH(QString, shown);
        StartBoard();
        SaveMainSettings(remembered, false);
        m_dlg = std::make_unique<CPulsaverdeDlg>(nullptr, startPort);
        WaitForConnect();
        QCOMPARE(PortList()->currentText(), shown);
        const bool connected = shown != QStringLiteral("NONE");
        QTRY_COMPARE_WITH_TIMEOUT(m_dlg->Link().IsConnected(), connected, 5000);
        QCOMPARE(m_sim->Received().contains(QStringLiteral("V")), connected);
        QCOMPARE(m_dlg->StatusWarns(CPulsaverdeDlg::kMessagePane), !connected);
        if (!connected)
            QVERIFY2(m_dlg->StatusText(CPulsaverdeDlg::kMessagePane).contains(startPort),
                     qPrintable(m_dlg->StatusText(CPulsaverdeDlg::kMessagePane)));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // Enter and Escape leave the window open and the board untouched.
    void enterAndEscape_doNothing_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Escape") << int(Qt::Key_Escape);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void enterAndEscape_doNothing() {
        QFETCH(int, key);
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
        m_sim->ClearReceived();

        QTest::keyClick(m_dlg.get(), static_cast<Qt::Key>(key));
        QTest::qWait(300);

        QVERIFY(m_dlg->isVisible());
        QVERIFY(m_dlg->AreTimersRunning());
        QVERIFY(!m_sim->Received().contains(QStringLiteral("POFF")));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // Closing saves every setting before the board is switched off.
    void close_savesBeforeSwitchOff() {
        auto captured = std::make_shared<QByteArray>();
        auto mutex = std::make_shared<QMutex>();
        const QString path = SettingsFilePath();
        m_sim = std::make_unique<CSimBoard>();
        m_sim->SetCommandHook([captured, mutex, path](const QString& command) {
            if (command != QStringLiteral("POFF"))
                return;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return;
            const QMutexLocker lock(mutex.get());
            *captured = file.readAll();
        });
        QVERIFY(m_sim->Start());
        StartWindow(QStringLiteral("SIM1"));
        m_dlg->show();
        m_dlg->debugMode = true;  // a value only the close writes

        QVERIFY(m_dlg->close());

        QVERIFY(m_sim->WaitForReceived(QStringLiteral("POFF"), 5000));
        QVERIFY(!m_dlg->isVisible());
        QVERIFY(!m_dlg->AreTimersRunning());
        QCOMPARE(m_dlg->Link().portName, QString());
        QByteArray atSwitchOff;
        {
            const QMutexLocker lock(mutex.get());
            atSwitchOff = *captured;
        }
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("at-switch-off.conf"));
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(atSwitchOff);
        out.close();
        QSettings saved(copy, QSettings::IniFormat);
        QCOMPARE(saved.value(QStringLiteral("Comport")).toString(), QStringLiteral("SIM1"));
        QCOMPARE(saved.value(QStringLiteral("Debug mode")).toInt(), 1);
        QVERIFY(saved.contains(QStringLiteral("Amplitude6")));
        QVERIFY(saved.contains(QStringLiteral("OffFirst6")));
    }

    void close_withoutBoard_savesEmptyPort() {
        StartWindow(QStringLiteral("SIM7"));
        m_dlg->show();
        QVERIFY(m_dlg->close());
        QSettings store(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde"));
        QCOMPARE(store.value(QStringLiteral("Comport")).toString(), QString());
    }

    // A store that cannot be opened costs one log line per save (pump values,
    // timer values, slot kinds, main settings), and the window closes.
    void close_withLockedStore_logsAndCloses() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        m_dlg->show();
        const QString log = ErrorLogPath();
        const QString line = QStringLiteral("Error '5' on RegCreateKeyEx");
        const int before = CountLines(log, line);
        CLockedSettings locked;
        SetSettingsBackend(&locked);

        QVERIFY(m_dlg->close());

        QCOMPARE(CountLines(log, line) - before, 4);
        QVERIFY(!m_dlg->isVisible());
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("POFF"), 5000));
        m_dlg.reset();  // the Control page's last save goes to the locked store too
        SetSettingsBackend(nullptr);
    }

    // A pulled adapter: back to the no-board panel, told once in the status bar.
    void lostBoard_resetsAndTellsOnce() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        QVERIFY(ValvesEnabled());
        QSignalSpy lost(&m_dlg->Link(), &CDeviceLink::portLost);

        m_sim->Unplug();

        QTRY_COMPARE_WITH_TIMEOUT(m_dlg->StatusText(0), QStringLiteral("Connection to SIM1 lost"),
                                  5000);
        QTest::qWait(500);  // more refreshes on the dead port
        QCOMPARE(lost.count(), 1);
        QVERIFY(m_prompts->boxes.isEmpty());
        QCOMPARE(FirmwareLabel(), QString());
        QCOMPARE(PortList()->currentText(), QStringLiteral("NONE"));
        QVERIFY(!ValvesEnabled());
        QCOMPARE(DriverBoxes(), (QList<bool>{false, false, false, false}));
        QCOMPARE(m_dlg->Link().portName, QString());

        // Plugged back in: the drop-down selects the lost port again, and picking
        // that entry connects (the box showed NONE before).
        StartBoard();
        m_sim->ClearReceived();
        const int index = PortList()->findText(QStringLiteral("SIM1"));
        QVERIFY(index > 0);
        PickEntry(PortList(), index);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("V"), 5000));
        WaitForConnect();
        QCOMPARE(FirmwareLabel(), QStringLiteral("20230317"));
        QVERIFY(ValvesEnabled());

        // Picking the connected port again leaves the board alone.
        m_sim->ClearReceived();
        PickEntry(PortList(), PortList()->findText(QStringLiteral("SIM1")));
        QTest::qWait(300);
        Settle();
        QVERIFY(!m_sim->Received().contains(QStringLiteral("V")));
        QVERIFY(!m_sim->Received().contains(QStringLiteral("POFF")));
        QVERIFY(m_dlg->Link().IsConnected());
    }

    // A wheel step over a control without the keyboard focus changes nothing
    // and sends nothing, wherever the focus is; with the focus the control
    // takes the step.
    void wheelChangesOnlyTheFocusedControl_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<int>("notches");
        for (const char* control :
             {"port list", "sensor slot 1", "sensor slot 4", "fluid list", "regulation selector",
              "frequency CH1-CH4", "amplitude CH1", "amplitude CH6", "on time CH1"}) {
            for (int notches : {-1, 1})
                QTest::addRow("%s, %d", control, notches) << control << false << notches;
        }
        QTest::newRow("amplitude CH1 with focus") << "amplitude CH1" << true << -1;
        QTest::newRow("sensor slot 2 with focus") << "sensor slot 2" << true << -1;
    }
    void wheelChangesOnlyTheFocusedControl() {
        QFETCH(QString, control);
        QFETCH(bool, focused);
        QFETCH(int, notches);
        SimOptions options;
        options.drivers = QStringLiteral("4AT");
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        m_dlg->show();
        m_dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));

        struct Target {
            int tab;  // -1: the panel above the tabs
            QWidget* widget;
            QWidget* focus;  // where the keyboard focus is meanwhile
        };
        QWidget* info = m_dlg->GetDlgItem(IDC_INFO);
        const CControlPage* controlPage = m_dlg->ControlPage();
        const QMap<QString, Target> targets = {
            {"port list", {-1, PortList(), info}},
            {"sensor slot 1", {-1, Slot(1), info}},
            {"sensor slot 2", {-1, Slot(2), info}},
            {"sensor slot 4", {-1, Slot(4), info}},
            {"fluid list", {-1, m_dlg->GetDlgItem(IDC_FLUID), info}},
            // The case seen in use: typing a target while the wheel turns.
            {"regulation selector",
             {4, m_dlg->RegulationPage()->GetDlgItem(RegulationPageIds::kFlowControlType),
              m_dlg->RegulationPage()->GetDlgItem(RegulationPageIds::kTarget)}},
            {"frequency CH1-CH4",
             {0, controlPage->GetDlgItem(ControlPageIds::kFrequencyTrackBar[0]),
              controlPage->GetDlgItem(ControlPageIds::kOnOffButton[0])}},
            {"amplitude CH1",
             {0, controlPage->GetDlgItem(ControlPageIds::kAmplitudeTrackBar[0]),
              controlPage->GetDlgItem(ControlPageIds::kOnOffButton[0])}},
            {"amplitude CH6",
             {0, controlPage->GetDlgItem(ControlPageIds::kAmplitudeTrackBar[5]),
              controlPage->GetDlgItem(ControlPageIds::kOnOffButton[0])}},
            {"on time CH1",
             {1, m_dlg->TimerPage()->GetDlgItem(TimerPageIds::kOnTimePicker[0]), info}},
        };
        QVERIFY(targets.contains(control));
        const Target target = targets.value(control);
        if (target.tab >= 0)
            m_dlg->TabCtrl()->SetCurrentIndex(target.tab);
        if (target.tab == 4)
            m_dlg->RegulationPage()->GetDlgItem(RegulationPageIds::kTarget)->setEnabled(true);
        QWidget* focus = focused ? target.widget : target.focus;
        QVERIFY(target.widget->isEnabled() && target.widget->isVisible());
        focus->setFocus();
        QVERIFY(focus->hasFocus());

        auto value = [](QWidget* widget) -> QVariant {
            if (auto* box = qobject_cast<QComboBox*>(widget))
                return box->currentIndex();
            if (auto* slider = qobject_cast<QAbstractSlider*>(widget))
                return slider->value();
            if (auto* picker = qobject_cast<QTimeEdit*>(widget))
                return picker->time();
            return {};
        };
        const QVariant before = value(target.widget);
        QVERIFY(before.isValid());
        // Running channels hear of a changed amplitude at once.
        for (int channel : {0, 5})
            qobject_cast<QPushButton*>(
                controlPage->GetDlgItem(ControlPageIds::kOnOffButton[channel]))
                ->click();
        focus->setFocus();
        // Painted track bars hold their values in range; then the pump values go out as they are.
        m_dlg->repaint();
        m_dlg->OnTimer(1);
        QVERIFY(m_dlg->Link().IsPortOpen());
        // Everything sent so far has arrived once the marker has.
        m_dlg->Link().ToggleLed();
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("LEDTOGGLE"), 5000));
        m_sim->ClearReceived();

        WheelStep(target.widget, notches);
        m_dlg->OnTimer(1);  // a changed pump value would go out now

        m_dlg->Link().ToggleLed();
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("LEDTOGGLE"), 5000));
        QStringList sent = m_sim->Received();
        sent.removeAll(QStringLiteral("LEDTOGGLE"));
        if (focused) {
            QVERIFY(value(target.widget) != before);
            QVERIFY(!sent.isEmpty());
        } else {
            QCOMPARE(value(target.widget), before);
            QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QLatin1Char(' '))));
            QVERIFY(focus->hasFocus());
        }
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // The bottom-right corner of the work area with the whole window, frame
    // included, inside it; a window larger than the work area keeps its
    // top-left corner (title bar) inside.
    void placement_data() {
        QTest::addColumn<QRect>("workArea");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("topLeft");
        QTest::newRow("1920x1040")
            << QRect(0, 0, 1920, 1040) << QSize(600, 900) << QPoint(1320, 140);
        QTest::newRow("second screen, bar on top")
            << QRect(1920, 40, 1280, 984) << QSize(600, 900) << QPoint(2600, 124);
        QTest::newRow("exactly the work area")
            << QRect(0, 30, 600, 900) << QSize(600, 900) << QPoint(0, 30);
        QTest::newRow("taller than the work area")
            << QRect(0, 0, 1366, 700) << QSize(600, 900) << QPoint(766, 0);
        QTest::newRow("screen left of the first, bar on the left")
            << QRect(-1280, 0, 1280, 1024).adjusted(60, 0, 0, 0) << QSize(500, 400)
            << QPoint(-500, 624);
    }
    void placement() {
        QFETCH(QRect, workArea);
        QFETCH(QSize, frame);
        QFETCH(QPoint, topLeft);
        const QPoint placed = BottomRightPlacement(workArea, frame);
        QCOMPARE(placed, topLeft);
        if (frame.width() <= workArea.width() && frame.height() <= workArea.height())
            QVERIFY(workArea.contains(QRect(placed, frame)));
    }

    // The status bar's texts are shown whole: each pane is as tall as its
    // text needs and lies inside the window.
    void statusBarShowsItsTextsWhole() {
        StartWindow(QString());
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
        m_dlg->OnTimer(1);  // the clock
        auto* bar = m_dlg->findChild<QStatusBar*>();
        QVERIFY(bar != nullptr);
        const QList<QLabel*> panes = bar->findChildren<QLabel*>();
        QCOMPARE(panes.size(), int(CPulsaverdeDlg::kPaneCount));
        for (QLabel* pane : panes) {
            QVERIFY(!pane->text().isEmpty());
            const QRect inWindow(pane->mapTo(m_dlg.get(), QPoint(0, 0)), pane->size());
            QVERIFY2(m_dlg->rect().contains(inWindow),
                     qPrintable(pane->text() + QStringLiteral(": bottom %1 of %2")
                                                   .arg(inWindow.bottom())
                                                   .arg(m_dlg->height())));
            QVERIFY2(pane->height() >= pane->sizeHint().height(),
                     qPrintable(pane->text() + QStringLiteral(": %1 of %2 pixels high")
                                                   .arg(pane->height())
                                                   .arg(pane->sizeHint().height())));
            QVERIFY2(pane->width() >= pane->sizeHint().width(), qPrintable(pane->text()));
            // The ink of the text, descenders included, inside the pane, the
            // text centred vertically as the pane draws it.
            const QFontMetrics fm(pane->font());
            const QRect ink = fm.tightBoundingRect(pane->text());
            const int baseline = (pane->contentsRect().height() - fm.height()) / 2 + fm.ascent();
            QVERIFY(baseline + ink.top() >= 0);
            QVERIFY2(baseline + ink.bottom() < pane->contentsRect().height(),
                     qPrintable(pane->text()));
        }
    }

    // The shown window, frame included, lies inside its screen's work area.
    void shownWindowLiesInsideTheWorkArea() {
        StartWindow(QString());
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
        QCoreApplication::processEvents();  // the second placement, once the frame is known
        const QRect available = m_dlg->screen()->availableGeometry();
        const QRect frame = m_dlg->frameGeometry();
        QVERIFY2(available.contains(frame),
                 qPrintable(QStringLiteral("window %1,%2 %3x%4 in %5,%6 %7x%8")
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(available.x())
                                .arg(available.y())
                                .arg(available.width())
                                .arg(available.height())));
        // Placed in the bottom-right corner, not merely somewhere inside.
        QCOMPARE(frame.bottomRight(), available.bottomRight());
    }

    // A board pulled while a schedule and a channel run, plugged back: the
    // schedule has ended, the window connects again by itself within 2 s,
    // the slot streams again and every pump stays off.
    void returnedBoardIsConnectedAgainWithOutputsOff() {
        SimOptions options;
        options.streamPeriodMs = 50;
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        ChooseKind(1, SensorKind::Analog1);
        CTimerPage* timer = m_dlg->TimerPage();
        timer->Item<QPushButton>(TimerPageIds::kActiveButton[0])->click();
        m_dlg->ControlPage()->Item<QPushButton>(ControlPageIds::kOnOffButton[1])->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->IsChannelRunning(0) && m_sim->IsChannelRunning(1), 5000);
        QVERIFY(timer->IsScheduleActive(0));

        m_sim->Unplug();
        QTRY_COMPARE_WITH_TIMEOUT(m_dlg->StatusText(0), QStringLiteral("Connection to SIM1 lost"),
                                  5000);
        QVERIFY(!timer->IsScheduleActive(0));
        m_sim.reset();
        StartBoard(options);
        QElapsedTimer back;
        back.start();
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->Link().IsConnected(), 2000);
        QVERIFY(back.elapsed() < 2000);
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->StatusText(0).startsWith(QStringLiteral("Connected again")),
                                 2000);
        QCOMPARE(PortList()->currentText(), QStringLiteral("SIM1"));
        QVERIFY(ValvesEnabled());
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("DA1ON"), 2000));
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->slotText[0].endsWith(QStringLiteral(" V")), 2000);

        // Time passes on the schedule's clock: nothing switches on by itself.
        timer->m_clock = [] { return std::numeric_limits<qint64>::max() / 2; };
        timer->Tick();
        m_dlg->OnTimer(1);
        Settle();
        const QStringList received = m_sim->Received();
        for (const QString& command : received)
            QVERIFY2(!QRegularExpression(QStringLiteral("^P\\dV")).match(command).hasMatch(),
                     qPrintable(received.join(' ')));
        for (int c = 0; c < kChannelCount; ++c) {
            QVERIFY(!m_sim->IsChannelRunning(c));
            QCOMPARE(
                m_dlg->ControlPage()->Item<QPushButton>(ControlPageIds::kOnOffButton[c])->text(),
                QStringLiteral("off"));
        }
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // The port set to NONE and back by hand: while away the slot's last value
    // is greyed as no data; back, the slot's stream goes on again and its
    // values are live, with every output off and told as off.
    void manualRepick_restoresStreamsAndGreysOldValues() {
        SimOptions options;
        options.streamPeriodMs = 50;
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        ChooseKind(1, SensorKind::Analog1);
        auto* field = m_dlg->Item<QLineEdit>(IDC_SLOT1_VALUE);
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled() && field->text().endsWith(QStringLiteral(" V")),
                                 3000);
        auto* ch5 = m_dlg->ControlPage()->Item<QPushButton>(ControlPageIds::kOnOffButton[4]);
        ch5->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->IsChannelRunning(4), 3000);

        PickEntry(PortList(), 0);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("DA1OFF"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(!field->isEnabled(), 3000);
        QVERIFY2(field->text().startsWith(QStringLiteral("no data")), qPrintable(field->text()));
        QCOMPARE(ch5->text(), QStringLiteral("off"));

        m_sim->ClearReceived();
        PickEntry(PortList(), PortList()->findText(QStringLiteral("SIM1")));
        WaitForConnect();
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("DA1ON"), 3000));
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled() && field->text().endsWith(QStringLiteral(" V")),
                                 3000);
        const QStringList received = m_sim->Received();
        const qsizetype off = received.indexOf(QStringLiteral("P5OFF"));
        QVERIFY2(off >= 0 && off < received.indexOf(QStringLiteral("DA1ON")),
                 qPrintable(received.join(' ')));
        QVERIFY(m_dlg->Link().IsStreamOn(SensorKind::Analog1));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // A value beyond an alarm threshold stays marked while it is beyond, after
    // the alarm was acknowledged too; back inside, the mark goes.
    void valueBeyondAThresholdStaysMarked() {
        SimOptions options;
        options.streamPeriodMs = 60000;  // the values come from the test
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        AlarmMonitor& alarms = m_dlg->Core().Alarms();
        AlarmSettings settings = alarms.Settings();
        AlarmRule& rule = settings.rules[static_cast<int>(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = 300;
        rule.holdMs = 0;
        rule.action = AlarmAction::Warn;
        alarms.SetSettings(settings);
        ChooseKind(2, SensorKind::Pressure);
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->Link().IsStreamOn(SensorKind::Pressure), 3000);

        auto* field = m_dlg->Item<QLineEdit>(IDC_SLOT2_VALUE);
        const QColor plain = field->palette().color(QPalette::Window);
        const QString marked = QStringLiteral(
            "Pressure is above its alarm threshold 300 mbar; marked until it is "
            "back inside.");
        struct Step {
            double value;
            bool acknowledge;
            bool marked;
        };
        const Step steps[] = {{200, false, false},
                              {350, false, true},
                              {340, true, true},
                              {320, false, true},
                              {250, false, false}};
        for (const Step& step : steps) {
            alarms.OnValue(SensorKind::Pressure, step.value);
            if (step.acknowledge) {
                QVERIFY(alarms.UnacknowledgedCount() > 0);
                alarms.AcknowledgeAll();
            }
            m_dlg->RefreshSensorPanel();
            QVERIFY(field->isEnabled());
            QCOMPARE(field->toolTip(), step.marked ? marked : QString());
            QCOMPARE(field->palette().color(QPalette::Window) != plain, step.marked);
        }
        QCOMPARE(alarms.UnacknowledgedCount(), 0);
    }

    // A stream that stays silent: its slot is greyed and tells its age; a
    // slot whose stream delivers is not.
    void silentStreamLooksStale() {
        SimOptions options;
        options.streamPeriodMs = 50;
        options.unansweredCommands = {QStringLiteral("DA2ON")};
        StartBoard(options);
        StartWindow(QStringLiteral("SIM1"));
        AlarmSettings alarms = m_dlg->Core().Alarms().Settings();
        alarms.noDataMs = 300;
        alarms.noDataAction = AlarmAction::Note;
        m_dlg->Core().Alarms().SetSettings(alarms);
        ChooseKind(1, SensorKind::Analog1);
        ChooseKind(2, SensorKind::Analog2);

        auto* silent = m_dlg->Item<QLineEdit>(IDC_SLOT2_VALUE);
        auto* live = m_dlg->Item<QLineEdit>(IDC_SLOT1_VALUE);
        QTRY_VERIFY_WITH_TIMEOUT(!silent->isEnabled(), 3000);
        QVERIFY2(silent->text().startsWith(QStringLiteral("no data")), qPrintable(silent->text()));
        QVERIFY(live->isEnabled());
        QVERIFY2(live->text().endsWith(QStringLiteral(" V")), qPrintable(live->text()));

        // The slot picks another kind that delivers: it looks live again.
        ChooseKind(2, SensorKind::Analog3);
        QTRY_VERIFY_WITH_TIMEOUT(silent->isEnabled(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(silent->text().endsWith(QStringLiteral(" V")), 3000);
    }

    // Whoever changes the board, the pages show it: a protocol's CH5
    // frequency stays (the loop does not send the page's older one), and
    // All off puts out CH6's button and the running square at once, so the
    // next click switches CH6 on.
    void pagesShowWhatOtherSendersDid() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        ChooseKind(1, SensorKind::LiquidFlow);  // a regulation needs it
        Settle();
        CControlPage* control = m_dlg->ControlPage();
        control->Item<QSlider>(ControlPageIds::kFrequencyTrackBar[1])->setValue(102);
        m_dlg->OnTimer(1);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("F1=102"), 5000));

        CommandGate& gate = m_dlg->Core().Gate();
        QVERIFY(gate.TakeOutput(Output::Ch5, CommandSource::Protocol));
        QVERIFY(
            gate.Submit({BoardCommand::Op::SetFrequency, 1, 300}, CommandSource::Protocol).allowed);
        gate.ReleaseOutput(Output::Ch5, CommandSource::Protocol);
        QCOMPARE(control->Frequency(1), 300);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("F1=300"), 5000));
        m_dlg->OnTimer(1);
        m_dlg->OnTimer(1);
        // A marker behind whatever the loop sent: all of it has arrived then.
        QVERIFY(gate.Submit({BoardCommand::Op::ToggleLed}, CommandSource::Manual).allowed);
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("LEDTOGGLE"), 5000));
        QCOMPARE(m_sim->Received().filter(QRegularExpression(QStringLiteral("^F1="))),
                 (QStringList{QStringLiteral("F1=102"), QStringLiteral("F1=300")}));

        auto* ch6 = control->Item<QPushButton>(ControlPageIds::kOnOffButton[5]);
        ch6->click();
        QCOMPARE(ch6->text(), QStringLiteral("on"));
        CRegulationPage* regulation = m_dlg->RegulationPage();
        PickEntry(regulation->m_flowControlType, kFlowControlIndirect);
        QTRY_VERIFY_WITH_TIMEOUT(
            regulation->Item<QPushButton>(RegulationPageIds::kStart)->isEnabled(), 10000);
        regulation->Item<QPushButton>(RegulationPageIds::kStart)->click();
        auto* running = regulation->Item<QProgressBar>(RegulationPageIds::kProgress);
        QCOMPARE(running->value(), 100);

        gate.AllOff(CommandSource::Manual, QStringLiteral("F12"));
        QCOMPARE(ch6->text(), QStringLiteral("off"));
        QCOMPARE(running->value(), 0);
        Settle();
        m_sim->ClearReceived();
        ch6->click();
        QCOMPARE(ch6->text(), QStringLiteral("on"));
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("P6V250"), 5000));
        QVERIFY(m_sim->IsChannelRunning(5));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // The window's own commands go through the gate: a valve another sender
    // holds stays as it was and the status bar says why, with no box; the
    // other valve moves. All off shows both in their safe position.
    void refusedValveIsToldInTheStatusBar() {
        StartBoard();
        StartWindow(QStringLiteral("SIM1"));
        Settle();
        m_sim->ClearReceived();
        QVERIFY(m_dlg->Core().Gate().TakeOutput(Output::Valve1, CommandSource::Protocol));
        m_dlg->Item<QRadioButton>(IDC_VALVE1_OPEN)->click();
        m_dlg->Item<QRadioButton>(IDC_VALVE2_OPEN)->click();
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("V2ON"), 5000));
        Settle();
        QCOMPARE(m_sim->Received().filter(QRegularExpression(QStringLiteral("^V\\d"))),
                 QStringList{QStringLiteral("V2ON")});
        QVERIFY2(m_dlg->StatusText(0).contains(QStringLiteral("valve 1 is driven by the protocol")),
                 qPrintable(m_dlg->StatusText(0)));
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE1_CLOSED)->isChecked());
        QVERIFY(m_dlg->Item<QRadioButton>(IDC_VALVE2_OPEN)->isChecked());
        QVERIFY(m_prompts->boxes.isEmpty());

        m_dlg->Core().Gate().AllOff(CommandSource::Manual, QStringLiteral("test"));
        QVERIFY(ValvesClosedChecked());
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("V2OFF"), 5000));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
