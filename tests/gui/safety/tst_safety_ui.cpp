// The banner, the All off button and shortcut, and the Safety view, on a
// fake link and a test clock.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "core/SafetyFakes.h"
#include "gui/safety/AlarmBanner.h"
#include "gui/safety/SafetyControls.h"
#include "gui/safety/SafetyView.h"
#include "gui/widgets/ValueEntry.h"
#include "limits/SafetySettings.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"

namespace {

// Drives the gate, the alarm monitor and the safety widgets together and checks both ends: what
// the user sees, and what reached the link, the gate, the monitor or the settings store. Each test
// builds its own UiRig, so link, clock, board state and window start fresh. The settings backend
// is installed once for the whole class, so a value saved by one test outlives that test's rig.
// Time moves only when a test advances the clock. The list here is the exact wire sequence
// expected from one All off, order included.
const QStringList kAllOffWire = {"off 0", "off 1", "off 2",          "off 3",         "off 4",
                                 "off 5", "stop",  "valve 1 closed", "valve 2 closed"};

// Members are built in the order they are declared, not in the order of the initializer list. The
// gate takes the link, state and clock, the monitor takes the gate, and the controls take all of
// these and the window, so each must stay below what it uses. Destruction runs in reverse,
// controls first.
struct UiRig {
    UiRig() : gate(link, state, &clock), monitor(gate, &clock), controls(gate, monitor, &window) {
        AlarmSettings settings;
        AlarmRule& rule = settings.rules[int(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = 500;
        // With no hold time a single reading above 500 raises the alarm, so tests need not advance
        // the clock first.
        rule.holdMs = 0;
        rule.action = AlarmAction::Warn;
        monitor.SetSettings(settings);
        window.resize(400, 300);
    }
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate;
    AlarmMonitor monitor;
    QWidget window;
    SafetyControls controls;
};

}  // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first and cleanupTestCase
// last. A failed check returns from its own slot only; the later slots still run.
class TestSafetyUi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Anything written under a relative path now lands in the temporary directory.
        QDir::setCurrent(m_dir.path());
        m_ini = std::make_unique<CQSettingsBackend>(m_dir.filePath("store.ini"));
        SetSettingsBackend(m_ini.get());
    }
    // The backend is handed over as a raw pointer while m_ini keeps ownership, so it is withdrawn
    // before m_ini is destroyed.
    void cleanupTestCase() { SetSettingsBackend(nullptr); }

    void bannerStaysUntilAcknowledged() {
        UiRig rig;
        // isVisible() is true only when the parents are shown too, so without this the first check
        // would prove nothing.
        rig.window.show();
        QVERIFY(!rig.controls.Banner()->isVisible());
        rig.monitor.OnValue(SensorKind::Pressure, 650);
        QVERIFY(rig.controls.Banner()->isVisible());
        QVERIFY(rig.controls.Banner()->Text().contains(QStringLiteral("Pressure 650 mbar")));
        rig.clock.AdvanceTo(std::chrono::milliseconds(5000));
        // 100 is back under the threshold of 500, yet the banner has to stay: only the click below
        // may remove it.
        rig.monitor.OnValue(SensorKind::Pressure, 100);
        QVERIFY(rig.controls.Banner()->isVisible());
        rig.controls.Banner()->AcknowledgeButton()->click();
        QVERIFY(!rig.controls.Banner()->isVisible());
        QCOMPARE(rig.monitor.UnacknowledgedCount(), 0);
    }

    void allOffFromButtonAndShortcut() {
        UiRig rig;
        rig.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&rig.window));
        rig.controls.AllOffButton()->click();
        QCOMPARE(rig.link.Take(), kAllOffWire);
        QCOMPARE(rig.gate.History().back().verdict.allowed, true);

        QTest::keyClick(&rig.window, Qt::Key_F12);
        // Comparing with the same list again also shows that Take() returns only what was sent
        // since the previous call.
        QCOMPARE(rig.link.Take(), kAllOffWire);

        // From the non-modal Safety view as well.
        rig.controls.ShowSafetyView();
        // The view is a window of its own, and a shortcut needs the active window, so wait before
        // sending the key.
        QVERIFY(QTest::qWaitForWindowActive(rig.controls.View()));
        QTest::keyClick(rig.controls.View(), Qt::Key_F12);
        QCOMPARE(rig.link.Take(), kAllOffWire);
    }

    void viewAppliesLimitsAndShowsHistory() {
        UiRig rig;
        // Written straight into the board state, past the gate, so nothing reaches the link.
        // Channel 0 is on at 200, above the limit of 120 applied later.
        rig.state.Apply({BoardCommand::Op::ChannelOn, 0, 0, SensorKind::None});
        rig.state.Apply({BoardCommand::Op::SetAmplitude, 0, 200, SensorKind::None});
        rig.controls.ShowSafetyView();
        SafetyView* view = rig.controls.View();
        QVERIFY(view != nullptr);
        CValueEntry* ch1 = view->ChannelLimit(0, false);
        QCOMPARE(view->LimitTable()->cellWidget(0, 1), ch1->Box());
        QCOMPARE(ch1->Box()->text(), QStringLiteral("250"));
        // Beyond what any driver takes: the box says so and keeps to it.
        ch1->Box()->selectAll();
        QTest::keyClicks(ch1->Box(), QStringLiteral("300"));
        QTest::keyClick(ch1->Box(), Qt::Key_Return);
        QCOMPARE(ch1->Box()->text(), QStringLiteral("250"));
        QVERIFY2(ch1->Box()->toolTip().startsWith(
                     QStringLiteral("300 V is above the allowed range 0-250 V; set to 250 V.")),
                 qPrintable(ch1->Box()->toolTip()));
        // Typed and not yet applied when the limits are: they take it.
        ch1->Box()->selectAll();
        // No Return this time: the text is still pending when ApplyLimits() runs.
        QTest::keyClicks(ch1->Box(), QStringLiteral("120"));
        QVERIFY(view->ApplyLimits().isEmpty());
        // The channel stood at 200, so the new limit of 120 brings it down at once, with one
        // command and nothing else on the link.
        QCOMPARE(rig.link.Take(), QStringList{"amplitude 0 120"});
        QCOMPARE(rig.gate.Limits().maxAmplitude[0], 120);
        SafetyLimits stored;
        LoadSafetyLimits(stored);
        QCOMPARE(stored.maxAmplitude[0], 120);

        // The history shows the Safety command, newest first.
        QTableWidget* history = view->HistoryTable();
        // item() returns null for a missing row, so the count is checked before the cells are
        // read.
        QVERIFY(history->rowCount() >= 1);
        QCOMPARE(history->item(0, 1)->text(), QStringLiteral("safety"));
        // Channels count from 0 on the wire and from 1 on screen: "amplitude 0 120" reads as CH1.
        QCOMPARE(history->item(0, 3)->text(), QStringLiteral("CH1 amplitude 120"));
        QCOMPARE(history->item(0, 4)->text(), QStringLiteral("sent"));

        // A refused command shows its reason.
        rig.gate.Submit({BoardCommand::Op::SetAmplitude, 0, 200, SensorKind::None},
                        CommandSource::Api, QStringLiteral("client 1"));
        // 200 was acceptable under the initial 250 but is above the 120 now in force. The open
        // view picks up the new entry without being asked to refresh.
        QVERIFY(history->item(0, 4)->text().startsWith(QStringLiteral("refused: ")));
        QCOMPARE(history->item(0, 2)->text(), QStringLiteral("client 1"));
    }

    void viewRefusesInvertedThresholds() {
        UiRig rig;
        rig.controls.ShowSafetyView();
        SafetyView* view = rig.controls.View();
        // The rules array is indexed by the enum value itself, while the table has no row for
        // value 0, hence the minus one.
        const int pressureRow = int(SensorKind::Pressure) - 1;
        view->RuleTable()->item(pressureRow, 0)->setText(QStringLiteral("600"));  // low above high
        QVERIFY(view->ApplyAlarms().contains(QStringLiteral("below its high")));
        // A refused apply leaves the monitor's settings as they were.
        QVERIFY(!rig.monitor.Settings().rules[int(SensorKind::Pressure)].hasLow);

        view->RuleTable()->item(pressureRow, 0)->setText(QStringLiteral("20"));
        view->RuleTable()->item(pressureRow, 5)->setText(QStringLiteral("5 6"));
        QVERIFY(view->ApplyAlarms().isEmpty());
        const AlarmRule& rule = rig.monitor.Settings().rules[int(SensorKind::Pressure)];
        QVERIFY(rule.hasLow);
        QCOMPARE(rule.low, 20.0);
        // Channels are typed counting from 1 and stored as bits counting from 0: 5 and 6 become
        // 0x10 and 0x20, together 0x30.
        QCOMPARE(rule.channels, std::uint8_t(0x30));

        // Raised alarms appear in the alarm list.
        rig.monitor.OnValue(SensorKind::Pressure, 700);
        // 700 exceeds the high of 500, which must therefore have survived the apply that added the
        // low.
        QCOMPARE(view->AlarmTable()->rowCount(), 1);
        QCOMPARE(view->AlarmTable()->item(0, 4)->text(), QStringLiteral("waiting"));
    }

    // The rules are named as the sensor panel names the quantities, never by
    // the keys of the files; so are the messages about them.
    void viewNamesRulesAsThePanel() {
        UiRig rig;
        rig.controls.ShowSafetyView();
        QTableWidget* rules = rig.controls.View()->RuleTable();
        const QStringList shown = {"Liquid Flow [ul/min]", "Pressure [mbar]", "Therm. Conduct.",
                                   "Analog 1 [V]",         "Analog 2 [V]",    "Analog 3 [V]",
                                   "Gas Flow [sccm]"};
        // Checked first, since a mismatch ends the test before the loop can index past the
        // expected names.
        QCOMPARE(rules->rowCount(), shown.size());
        for (int row = 0; row < rules->rowCount(); ++row)
            QCOMPARE(rules->verticalHeaderItem(row)->text(), shown.at(row));

        const int gasRow = int(SensorKind::GasFlow) - 1;
        rules->item(gasRow, 1)->setText(QStringLiteral("lots"));
        const QString error = rig.controls.View()->ApplyAlarms();
        QVERIFY2(error.startsWith(QStringLiteral("The threshold of Gas Flow is not a number")),
                 qPrintable(error));
    }

    // The automation interface's check box: hidden without a switch, shows
    // whether the interface runs, and a failed start leaves it unchecked with
    // the reason told.
    void apiBoxTurnsTheInterface() {
        CFakePrompts prompts;
        UiRig rig;
        rig.controls.ShowSafetyView();
        QCheckBox* box = rig.controls.View()->ApiBox();
        QVERIFY(box->isHidden());

        bool on = false;
        QString failure;
        QList<bool> asked;
        // The first callback reports whether the interface runs. The second tries to change that
        // and returns an empty string on success, or else the reason. The view is already open, so
        // the switch has to reach an existing box.
        rig.controls.SetApiSwitch([&] { return on; },
                                  [&](bool want) {
                                      asked.append(want);
                                      if (failure.isEmpty())
                                          on = want;
                                      return failure;
                                  });
        QVERIFY(!box->isHidden());
        QVERIFY(!box->isChecked());
        box->click();
        QVERIFY(on);
        QVERIFY(box->isChecked());
        box->click();
        QVERIFY(!on);
        QVERIFY(!box->isChecked());

        failure = QStringLiteral("port 7464 is in use");
        // The click itself ticks the box, so the view has to take the tick back once the start
        // fails.
        box->click();
        QVERIFY(!box->isChecked());
        // Exactly three requests: taking the tick back must not ask for a stop. The single message
        // box shows that the two successful changes stayed silent.
        QCOMPARE(asked, (QList<bool>{true, false, true}));
        QCOMPARE(prompts.boxes.size(), 1);
        QVERIFY(prompts.boxes[0].text.contains(failure));
    }

    // The Lab view's button: there only once the window hands over how to
    // open it, given also to a view made later.
    void labButtonOpensTheLabView() {
        UiRig rig;
        int opened = 0;
        rig.controls.ShowSafetyView();
        QVERIFY(rig.controls.View()->LabButton()->isHidden());
        rig.controls.SetLabOpener([&opened] { ++opened; });
        QVERIFY(!rig.controls.View()->LabButton()->isHidden());
        rig.controls.View()->LabButton()->click();
        QCOMPARE(opened, 1);

        // The reverse order on a fresh rig: the opener is set before any view exists. The counter
        // carries on from 1.
        UiRig later;
        later.controls.SetLabOpener([&opened] { ++opened; });
        later.controls.ShowSafetyView();
        QVERIFY(!later.controls.View()->LabButton()->isHidden());
        later.controls.View()->LabButton()->click();
        QCOMPARE(opened, 2);
    }

private:
    // Declared before m_ini, so the backend is destroyed before the directory holding its file is
    // removed.
    QTemporaryDir m_dir;
    std::unique_ptr<CQSettingsBackend> m_ini;
};

QTEST_MAIN(TestSafetyUi)
#include "tst_safety_ui.moc"
