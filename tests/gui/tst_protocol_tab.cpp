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

#include <sys/stat.h>
#include <sys/types.h>

#include "SimBoard.h"
#include "core/Instrument.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/widgets/TabCtrlEx.h"
#include "protocol/ProtocolFile.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"

// Runs protocols from the window's Protocol tab and checks both ends: what the page shows and what
// the simulated board received. Each data row gets its own board and window, built in init and
// torn down in cleanup. The tests hand a parsed protocol to the page, start it or load over it,
// and then compare the page's state, the prompts raised and the commands on the wire.
class TestProtocolTab : public QObject {
    Q_OBJECT

private:
    // Both folders last for the whole class, so files a test leaves in them are still there for
    // the next row.
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    // Searches by the visible text and returns the first match. With no such button it returns
    // null, which the caller checks before clicking.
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
        // Comes before the first init, so the settings that init saves and cleanup clears are
        // touched only once the environment is set up.
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    void init() {
        // The fake prompts exist before the window does, so a message raised while the window
        // starts is already counted.
        m_prompts = std::make_unique<CFakePrompts>();
        SimOptions options;
        options.streamPeriodMs = 20;
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());
        // Saved before the window is built: nothing below tells the window to connect, so the wait
        // at the end of init relies on this port name.
        SaveMainSettings(QStringLiteral("SIM1"), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->Link().IsConnected(), 10000);
    }
    void cleanup() {
        // init returns early when the board does not start, and then there is no window to close.
        if (m_dlg)
            m_dlg->OnClose();
        // The window goes first, while the board and the prompts it works with still exist.
        m_dlg.reset();
        m_sim.reset();
        m_prompts.reset();
        QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).clear();
    }

    // Each row pairs a way of stopping the run with the text the page must show for it.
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

        // The wait follows the switch-on so that the run is still going when the test stops it;
        // otherwise it could simply finish.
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
        // Channels count from one in the protocol and on the wire, but from zero in the simulator:
        // CH2 at 80 arrives as P2V80 and is channel 1 in the next check.
        QVERIFY(m_sim->WaitForReceived(QStringLiteral("P2V80"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->IsChannelRunning(1), 5000);
        // Forgets what the start sent, so that a P2OFF found later can only come from the stop.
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
        // A pulled board receives nothing more, so the off command can be looked for only after
        // All off.
        if (!pull) {
            QVERIFY(m_sim->WaitForReceived(QStringLiteral("P2OFF"), 5000));
            QTRY_VERIFY_WITH_TIMEOUT(!m_sim->IsChannelRunning(1), 5000);
        }
    }

    // The page's Load goes through the same door as --run: a pipe or a device
    // is refused at once with a message, and the protocol shown stays.
    void loadRefusesWhatIsNoFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe nobody writes to") << QStringLiteral("fifo");
        QTest::newRow("link to /dev/zero") << QStringLiteral("zero");
    }
    void loadRefusesWhatIsNoFile() {
        QFETCH(QString, kind);
        CProtocolPage* page = m_dlg->ProtocolPage();
        const ProtocolFile::LoadResult shown = ProtocolFile::Parse(
            "{ \"format\": \"pulsaverde-protocol\", \"version\": 1, \"name\": \"shown\", "
            "\"steps\": [{ \"step\": \"wait\", \"duration\": 1 }] }");
        QVERIFY(shown.protocol);
        page->SetProtocol(*shown.protocol);
        // The kind is part of the name, special-fifo or special-zero, so the two rows do not
        // collide in the shared home folder.
        const QString path = m_home.filePath(QStringLiteral("special-") + kind);
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));

        // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never
        // ends, so a load that simply read the path would hang here.
        QVERIFY(!page->LoadFile(path));
        QCOMPARE(m_prompts->boxes.size(), 1);
        QVERIFY2(m_prompts->boxes[0].text.contains(QStringLiteral("not a plain file")),
                 qPrintable(m_prompts->boxes[0].text));
        QCOMPARE(page->CurrentProtocol().name, QStringLiteral("shown"));
    }

    // The page's check asks the gate: a switch-on the gate would refuse under
    // the limits in force is a finding, and Start sends nothing.
    void checkFindsWhatTheGateRefuses() {
        // Starts from the limits in force and changes one entry; index 5 is CH6.
        SafetyLimits limits = m_dlg->Core().Gate().Limits();
        limits.maxAmplitude[5] = 50;  // below the kv-Tovan's lowest amplitude
        m_dlg->Core().Gate().SetLimits(limits);
        CProtocolPage* page = m_dlg->ProtocolPage();
        // The first step alone would be allowed. If P2 stays off the wire, the whole protocol was
        // held back and not just its third step.
        const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(
            "{ \"format\": \"pulsaverde-protocol\", \"version\": 1, \"steps\": ["
            "{ \"step\": \"set\", \"channel\": \"CH2\", \"amplitude\": 80, \"on\": true },"
            "{ \"step\": \"wait\", \"duration\": 1 },"
            "{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": true } ] }");
        QVERIFY2(loaded.protocol, qPrintable(loaded.error));
        page->SetProtocol(*loaded.protocol);
        QStringList findings;
        for (const ProtocolFinding& finding : page->Findings())
            findings << finding.Text();
        QVERIFY2(findings.join(u'\n').contains(QStringLiteral("step 3 (set): CH6 limit 50")),
                 qPrintable(findings.join(u'\n')));
        m_sim->ClearReceived();
        page->OnStart();
        QVERIFY(!Running());
        // Gives a wrongly sent command time to arrive; checking at once could pass too early.
        QTest::qWait(300);
        QVERIFY2(m_sim->Received().filter(QStringLiteral("P2")).isEmpty(),
                 qPrintable(m_sim->Received().join(u' ')));
    }
};

QTEST_MAIN(TestProtocolTab)
#include "tst_protocol_tab.moc"
