// The Protocol tab of the main window against the simulated board: its runs
// go through the instrument's gate to the wire, and the window's All off and a
// pulled board end them.
#include <QAbstractButton>
#include <QLabel>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "FakePrompts.h"
#include "ProtocolFile.h"
#include "ProtocolPage.h"
#include "ProtocolPageIds.h"
#include "PulsaverdeDlg.h"
#include "SettingsStore.h"
#include "SimBoard.h"
#include "TabCtrlEx.h"
#include "TestEnvironment.h"

// Each data row runs on a fresh prompt fake, simulator and window, which init() builds and
// cleanup() takes down. stopsRun() loads a two-step protocol into the page, starts it and waits
// until the simulator shows the channel running. It then ends the run from the window or from the
// board's side. The outcome is read at both ends: run state from the page's widgets, channel state
// from the simulator.
class TestProtocolTab : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    // Searches the window's whole widget tree and returns the first button whose text matches
    // exactly, or null, so callers check before clicking.
    QAbstractButton* AllOffButton() const {
        for (auto* button : m_dlg->findChildren<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("All off"))
                return button;
        }
        return nullptr;
    }
    // The page shows a run by its Abort button.
    bool Running() const {
        return m_dlg->ProtocolPage()->GetDlgItem(ProtocolPageIds::kAbort)->isEnabled();
    }
    QString RunState() const {
        return m_dlg->ProtocolPage()->Item<QLabel>(ProtocolPageIds::kRunState)->text();
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    // The simulator is started and the settings are saved before the window is built, because
    // nothing here tells the window to connect; the test only waits for the link.
    void init() {
        m_prompts = std::make_unique<CFakePrompts>();
        SimOptions options;
        options.streamPeriodMs = 20;
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());
        SaveMainSettings(QStringLiteral("SIM1"), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->Link().IsConnected(), 10000);
    }
    // m_dlg is still null if the simulator did not start, as QVERIFY leaves init() early.
    void cleanup() {
        if (m_dlg)
            m_dlg->OnClose();
        // The window goes first, while the simulator and prompts it was running with still exist.
        m_dlg.reset();
        m_sim.reset();
        m_prompts.reset();
        QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).clear();
    }

    void stopsRun_data() {
        QTest::addColumn<bool>("pull");
        QTest::addColumn<QString>("state");
        QTest::newRow("the window's All off") << false << QStringLiteral("All off");
        QTest::newRow("board pulled") << true << QStringLiteral("Board lost");
    }
    void stopsRun() {
        QFETCH(bool, pull);
        QFETCH(QString, state);
        CTabCtrlEx* tabs = m_dlg->TabCtrl();
        QCOMPARE(tabs->PageCount(), 6);
        CProtocolPage* page = m_dlg->ProtocolPage();
        QVERIFY(page != nullptr);

        // The wait step after the set step keeps the run active, so it is still going when the
        // test stops it.
        const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(
            "{ \"format\": \"pulsaverde-protocol\", \"version\": 1, \"steps\": ["
            "{ \"step\": \"set\", \"channel\": \"CH2\", \"amplitude\": 80, \"on\": true },"
            "{ \"step\": \"wait\", \"duration\": 600 } ] }");
        QVERIFY2(loaded.protocol, qPrintable(loaded.error));
        page->SetProtocol(*loaded.protocol);
        QStringList findings;
        for (const ProtocolFinding& finding : page->Findings())
            findings << finding.Text();
        QVERIFY2(findings.isEmpty(), qPrintable(findings.join(u'\n')));
        page->OnStart();
        QCOMPARE(m_prompts->boxes.size(), 0);  // no refusal
        QVERIFY(Running());
        // CH2 at amplitude 80 goes out as P2V80; the simulator counts channels from zero, so CH2
        // is index 1 below.
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("P2V80"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->IsChannelRunning(1), 5000);
        // Forgets the start-up traffic, so a P2OFF found later was sent after this point.
        m_sim->ClearReceived();

        if (pull) {
            m_sim->Unplug();
        } else {
            QAbstractButton* allOff = AllOffButton();
            QVERIFY(allOff != nullptr);
            allOff->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!Running(), 5000);
        QCOMPARE(RunState(), state);
        // A pulled board can receive no off command, so the wire is checked for All off alone.
        if (!pull) {
            QVERIFY(m_sim->WaitForReceived(QStringLiteral("P2OFF"), 5000));
            QTRY_VERIFY_WITH_TIMEOUT(!m_sim->IsChannelRunning(1), 5000);
        }
    }
};

QTEST_MAIN(TestProtocolTab)
#include "tst_protocol_tab.moc"
