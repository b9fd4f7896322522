// The Regulation page against the simulated board, with the Control page whose
// CH5/CH6 rows it locks.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include "SimBoard.h"
#include "core/BoardState.h"
#include "core/CommandGate.h"
#include "core/DeviceLinkCommands.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/RegulationPage.h"
#include "gui/pages/RegulationPageIds.h"
#include "link/DeviceLink.h"
#include "support/AwaitFuture.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"
#include "support/TraceCapture.h"
#include "support/UserInput.h"

using namespace RegulationPageIds;

namespace {

// The board, the link to it, the Control page and the page under test, set up
// as the main window does after connecting.
struct Rig {
    explicit Rig(const SimOptions& options) : sim(options) {}
    ~Rig() { sim.Stop(); }

    // Connects, tells the pages the drivers and activates the page.
    bool Start(bool flowOn) {
        if (!sim.Start())
            return false;
        link.portName = QStringLiteral("SIM1");
        const QFuture<bool> connected = link.Connect();
        if (!AwaitFuture(connected) || !connected.result())
            return false;
        if (flowOn && !AwaitFuture(link.StreamOn(SensorKind::LiquidFlow)))
            return false;
        Prepare();
        return true;
    }

    void Prepare() {
        control.SetDeviceLink(&link);
        if (controlOnGate)
            control.SetCommandGate(&gate);
        control.InitDialog();
        for (int driver = kDriverAltis4; driver <= kDriverTovan; ++driver) {
            if (link.IsDriverInstalled(driver)) {
                control.OnDriverInstalled(driver);
                page.OnDriverInstalled(driver);
            }
        }
        page.SetDeviceLink(&link);
        page.SetCommandGate(&gate);
        page.InitDialog();
        page.ActivatePage();
        sim.ClearReceived();
    }

    // A user's choice in the selector; the board's answer comes later.
    void Choose(int type) { PickEntry(page.m_flowControlType, type); }
    // A choice and its outcome: the selector is disabled until the answer (or
    // the link's wait for it) has reached the page.
    void Select(int type) {
        Choose(type);
        QTRY_VERIFY_WITH_TIMEOUT(page.m_flowControlType->isEnabled(),
                                 CDeviceLink::kSelectRegulationTimeoutMs + 5000);
    }

    // What the board received since the last call; the marker at the end
    // makes sure everything sent before it has arrived.
    QStringList Flush() {
        link.ToggleLed();
        if (!sim.WaitForReceived(QStringLiteral("LEDTOGGLE"), 10000))
            return {"<board silent>"};
        QStringList received = sim.Received();
        received.removeAll(QStringLiteral("LEDTOGGLE"));
        sim.ClearReceived();
        return received;
    }

    bool Enabled(int id) const { return page.GetDlgItem(id)->isEnabled(); }
    QString Tip(int id) const { return page.GetDlgItem(id)->toolTip(); }
    // Usable controls say nothing of being greyed; greyed ones say why.
    bool IsArmed() const {
        return Enabled(kFlowControlType) && Enabled(kTarget) && Enabled(kSet) && Enabled(kStart) &&
               Enabled(kStop) && Tip(kFlowControlType).isEmpty() && Tip(kSet).isEmpty() &&
               !Tip(kTarget).contains(kChooseType);
    }
    bool IsIdle() const {
        return Enabled(kFlowControlType) && !Enabled(kTarget) && !Enabled(kSet) &&
               !Enabled(kStart) && !Enabled(kStop) && Tip(kFlowControlType).isEmpty() &&
               Tip(kTarget) == kChooseType && Tip(kStart) == kChooseType;
    }
    static inline const QString kChooseType =
        QStringLiteral("Select a flow control type first; the board must accept it.");
    bool Channel5Enabled() const {
        return control.GetDlgItem(ControlPageIds::kAmplitudeTrackBar[4])->isEnabled() &&
               control.GetDlgItem(ControlPageIds::kOnOffButton[4])->isEnabled();
    }
    bool Channel6Enabled() const {
        return control.GetDlgItem(ControlPageIds::kAmplitudeTrackBar[5])->isEnabled() &&
               control.GetDlgItem(ControlPageIds::kOnOffButton[5])->isEnabled();
    }
    QString Text(int id) const {
        if (auto* edit = page.Item<QLineEdit>(id))
            return edit->text();
        return page.Item<QLabel>(id)->text();
    }
    int Progress() const { return page.Item<QProgressBar>(kProgress)->value(); }

    CSimBoard sim;
    CDeviceLink link;
    DeviceLinkCommands commands{link};
    BoardState state;
    CommandGate gate{commands, state};
    CControlPage control;
    CRegulationPage page;
    CFakePrompts prompts;
    bool controlOnGate = true;  // false: the Control page is not wired at all
};

SimOptions Board(const QString& drivers) {
    SimOptions options;
    options.drivers = drivers;
    options.streamPeriodMs = 1000;
    return options;
}

}  // namespace

class RegulationPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void startsInactive();
    void targetIsLimitedByType_data();
    void targetIsLimitedByType();
    void typedTargetIsSentOnce();
    void targetThatIsNoNumberIsRefused_data();
    void targetThatIsNoNumberIsRefused();
    void refusedTypeGoesBackToNone_data();
    void refusedTypeGoesBackToNone();
    void unconfirmedSelectionStillArms_data();
    void unconfirmedSelectionStillArms();
    void switchingTypesMovesTheLockedChannel();
    void boardLostDuringARefusalLeavesRowsLocked();
    void drivenChannelIsTakenAtTheGate();
    void progressBarShowsWhetherTheRegulationRuns();
    void allOffDarkensTheRunningSquare();
    void deactivationKeepsTheSelection();
    void choosingTheRunningTypeAgainChangesNothing();
    void answerAfterDeactivationIsDropped();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
};

void RegulationPageTest::initTestCase() {
    IsolateEnvironment(m_home, m_runtime);
    CaptureTraceLines();
}

void RegulationPageTest::init() {
    CapturedTraces().clear();
}

void RegulationPageTest::startsInactive() {
    Rig rig(Board(QStringLiteral("4AST")));
    rig.page.InitDialog();
    for (int id : {kFlowControlType, kTarget, kSet, kStart, kStop})
        QVERIFY(!rig.Enabled(id));
    QCOMPARE(rig.Tip(kFlowControlType),
             QStringLiteral(
                 "No board is connected; connect one with the port list to select a regulation."));
    QCOMPARE(rig.Tip(kStop), Rig::kChooseType);
    QCOMPARE(rig.page.m_flowControlType->currentIndex(), 0);
    QCOMPARE(rig.Text(kTarget), QStringLiteral("500"));
    QCOMPARE(rig.Text(kUnitLabel), QStringLiteral("µl/min"));
    QCOMPARE(rig.Text(kRangeLabel), QString());
    QCOMPARE(rig.Progress(), 0);
    QCOMPARE(rig.page.Item<QProgressBar>(kProgress)->orientation(), Qt::Vertical);
}

void RegulationPageTest::targetIsLimitedByType_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("range");
    QTest::addColumn<bool>("byEnter");  // Enter in the target box instead of a click on Set

    const QString high = QStringLiteral("Range: >500 µl/min");
    const QString low = QStringLiteral("Range: 5-1.000 µl/min");
    // clang-format off
    QTest::newRow("high flow, 3 -> 500")    << 2 << "3"    << "500"  << high << true;
    QTest::newRow("high flow, 501 kept")    << 2 << "501"  << "501"  << high << false;
    QTest::newRow("low flow, 1500 -> 1000") << 1 << "1500" << "1000" << low  << false;
    QTest::newRow("low flow, 4 -> 5")       << 1 << "4"    << "5"    << low  << true;
    QTest::newRow("indirect, 1500 kept")    << 3 << "1500" << "1500" << QString() << false;
    QTest::newRow("volume, 1500 kept")      << 4 << "1500" << "1500" << QString() << false;
    QTest::newRow("volume, 0 -> 5")         << 4 << "0"    << "5"    << QString() << false;
    QTest::newRow("low flow, beyond 32 bits -> 1000") << 1 << "2147483648" << "1000" << low << true;
    QTest::newRow("low flow, with its unit") << 1 << " 300 µl/min" << "300" << low << true;
    // clang-format on
}

void RegulationPageTest::targetIsLimitedByType() {
    QFETCH(int, type);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, range);
    QFETCH(bool, byEnter);

    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(type);
    QVERIFY(rig.IsArmed());
    QCOMPARE(rig.Text(kRangeLabel), range);
    QCOMPARE(rig.Text(kUnitLabel), type == 4 ? QStringLiteral("µl") : QStringLiteral("µl/min"));
    rig.Flush();

    rig.page.Item<QLineEdit>(kTarget)->setText(typed);
    if (byEnter)
        QTest::keyClick(rig.page.Item<QLineEdit>(kTarget), Qt::Key_Return);
    else
        QTest::mouseClick(rig.page.Item<QPushButton>(kSet), Qt::LeftButton);

    QCOMPARE(rig.Text(kTarget), shown);
    QCOMPARE(rig.Flush(), QStringList{QStringLiteral("RT") + shown});
    QCOMPARE(rig.sim.RegulationTarget(), shown.toInt());
    QCOMPARE(rig.prompts.beeps, 0);
    QVERIFY(CapturedTraces().contains(QStringLiteral("Target set")));
}

// Typed, then applied by leaving the box, by Set (which takes the focus from
// the box) or by Enter and then Set: each value reaches the board once a step.
void RegulationPageTest::typedTargetIsSentOnce() {
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlLowDirect);
    rig.page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.page));
    QApplication::setActiveWindow(&rig.page);  // as a window manager would
    QVERIFY(rig.page.isActiveWindow());
    rig.Flush();
    auto* box = rig.page.Item<QLineEdit>(kTarget);
    auto* set = rig.page.Item<QPushButton>(kSet);
    auto* start = rig.page.Item<QPushButton>(kStart);
    auto type = [box](const char* text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, QString::fromLatin1(text));
    };

    type("300");
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(set->hasFocus());  // the click took the focus from the box
    QCOMPARE(rig.Flush(), QStringList{QStringLiteral("RT300")});

    type("400");
    start->setFocus();  // leaving the box for anything else applies it
    QCOMPARE(rig.Flush(), QStringList{QStringLiteral("RT400")});

    type("450");
    QTest::keyClick(box, Qt::Key_Return);
    QTest::mouseClick(set, Qt::LeftButton);  // Set sends what the box shows again
    QCOMPARE(rig.Flush(), (QStringList{QStringLiteral("RT450"), QStringLiteral("RT450")}));
}

void RegulationPageTest::targetThatIsNoNumberIsRefused_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty") << "";
    QTest::newRow("letters") << "12ab";
    QTest::newRow("decimal") << "12.5";
    QTest::newRow("another unit") << "300 ml";
}

void RegulationPageTest::targetThatIsNoNumberIsRefused() {
    QFETCH(QString, typed);
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlLowDirect);
    QVERIFY(rig.IsArmed());
    rig.Flush();

    rig.page.Item<QLineEdit>(kTarget)->setText(typed);
    rig.page.OnSetTarget();

    QCOMPARE(rig.prompts.beeps, 1);
    // The box shows the target last applied again, and says why.
    QCOMPARE(rig.Text(kTarget), QStringLiteral("500"));
    QVERIFY2(rig.page.Item<QLineEdit>(kTarget)->toolTip().contains(
                 QStringLiteral("is not a whole number; type digits only, e.g. 500 µl/min.")),
             qPrintable(rig.page.Item<QLineEdit>(kTarget)->toolTip()));
    QCOMPARE(rig.Flush(), QStringList());
    QVERIFY(!CapturedTraces().contains(QStringLiteral("Target set")));
}

void RegulationPageTest::refusedTypeGoesBackToNone_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("drivers");
    QTest::addColumn<int>("claimedDriver");  // installed in the link's view only
    QTest::addColumn<bool>("flowOn");
    QTest::addColumn<bool>("asked");  // the board was asked for the type
    QTest::addColumn<QString>("message");

    QTest::newRow("volume, no kv-Salva")
        << 4 << "4AT" << 0 << true << false << "No kv-Salva available. Please install Salva first.";
    QTest::newRow("low flow, board lacks kv-Salva")
        << 1 << "4AT" << int(kDriverSalva) << true << true
        << "No kv-Salva available. Please install kv-Salva first.";
    QTest::newRow("high flow, no kv-Tovan")
        << 2 << "4S" << 0 << true << false
        << "No kv-Tovan available. Please install kv-Tovan first.";
    QTest::newRow("high flow, board lacks kv-Tovan")
        << 2 << "4S" << int(kDriverTovan) << true << true
        << "No kv-Tovan available. Please install kv-Tovan first.";
    QTest::newRow("indirect, no kv-Altis")
        << 3 << "4ST" << 0 << true << false
        << "No kv-Altis available. Please install kv-Altis first.";
    QTest::newRow("low flow, flow sensor off")
        << 1 << "4ST" << 0 << false << true
        << "No Flowsensor active. Please activate Flowsensor first.";
}

void RegulationPageTest::refusedTypeGoesBackToNone() {
    QFETCH(int, type);
    QFETCH(QString, drivers);
    QFETCH(int, claimedDriver);
    QFETCH(bool, flowOn);
    QFETCH(bool, asked);
    QFETCH(QString, message);
    static const char* const kSelect[] = {"RSNONE", "RSLF", "RSHF", "RSID", "RSVD"};

    Rig rig(Board(drivers));
    QVERIFY(rig.Start(flowOn));
    const bool ch5Reported =
        rig.link.IsDriverInstalled(kDriverSalva) || rig.link.IsDriverInstalled(kDriverAltis);
    const bool ch6Reported = rig.link.IsDriverInstalled(kDriverTovan);
    if (claimedDriver != 0)
        rig.link.driverInstalled[claimedDriver] = true;
    // A typed value that the refusal must replace.
    rig.page.Item<QLineEdit>(kTarget)->setText(QStringLiteral("700"));

    rig.Select(type);

    QCOMPARE(rig.prompts.boxes.size(), 1);
    QCOMPARE(rig.prompts.boxes[0].text, message);
    QCOMPARE(rig.prompts.boxes[0].caption, QStringLiteral("Error"));
    QCOMPARE(rig.prompts.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(rig.prompts.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    QCOMPARE(rig.page.m_flowControlType->currentIndex(), 0);
    QVERIFY(rig.IsIdle());
    QCOMPARE(rig.Text(kTarget), QStringLiteral("500"));
    QCOMPARE(rig.Text(kRangeLabel), QString());
    // The unit follows the refused choice.
    QCOMPARE(rig.Text(kUnitLabel), type == 4 ? QStringLiteral("µl") : QStringLiteral("µl/min"));

    QStringList expected;
    if (asked)
        expected << QString::fromLatin1(kSelect[type]);
    expected << QStringLiteral("RSNONE");
    QCOMPARE(rig.Flush(), expected);
    QCOMPARE(rig.sim.RegulationType(), 0);
    // Every reported driver's row is usable again; a driver only the link
    // claims, never reported to the pages, unlocks nothing.
    QCOMPARE(rig.Channel5Enabled(), ch5Reported);
    QCOMPARE(rig.Channel6Enabled(), ch6Reported);
}

void RegulationPageTest::unconfirmedSelectionStillArms_data() {
    QTest::addColumn<bool>("failAnswers");
    QTest::addColumn<bool>("silent");
    QTest::newRow("board answers FAIL") << true << false;
    // Costs the link's full wait for an answer.
    QTest::newRow("board does not answer") << false << true;
}

void RegulationPageTest::unconfirmedSelectionStillArms() {
    QFETCH(bool, failAnswers);
    QFETCH(bool, silent);
    SimOptions options = Board(QStringLiteral("4ST"));
    options.failAnswers = failAnswers;
    // The board is connected but leaves the selection unanswered.
    if (silent)
        options.unansweredCommands = {QStringLiteral("RSLF")};
    Rig rig(options);
    QVERIFY(rig.Start(true));
    QVERIFY(rig.Channel5Enabled());

    rig.Choose(kFlowControlLowDirect);
    // One selection at a time: the selector waits for the board.
    QVERIFY(!rig.Enabled(kFlowControlType));
    QVERIFY(!rig.IsArmed());
    QTRY_VERIFY_WITH_TIMEOUT(rig.Enabled(kFlowControlType),
                             CDeviceLink::kSelectRegulationTimeoutMs + 5000);

    QVERIFY(rig.prompts.boxes.isEmpty());
    QVERIFY(rig.IsArmed());
    QCOMPARE(rig.Text(kRangeLabel), QStringLiteral("Range: 5-1.000 µl/min"));
    QVERIFY(!rig.Channel5Enabled());
    QVERIFY(rig.Channel6Enabled());
    QVERIFY(rig.sim.WaitForReceived(QStringLiteral("RSLF"), 10000));
    QVERIFY(!rig.sim.Received().contains(QStringLiteral("RSNONE")));
}

void RegulationPageTest::switchingTypesMovesTheLockedChannel() {
    Rig rig(Board(QStringLiteral("4AT")));
    QVERIFY(rig.Start(true));
    QVERIFY(rig.Channel5Enabled());
    QVERIFY(rig.Channel6Enabled());

    rig.Select(kFlowControlIndirect);
    QVERIFY(rig.IsArmed());
    QVERIFY(!rig.Channel5Enabled());
    QVERIFY(rig.Channel6Enabled());
    QCOMPARE(rig.sim.RegulationType(), int(kFlowControlIndirect));
    // The gate's owners say who drives what; the Control page only follows them.
    QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Regulation);
    QCOMPARE(rig.gate.OwnerOf(Output::Ch6), CommandSource::Manual);

    rig.Select(kFlowControlHighDirect);
    QVERIFY(rig.IsArmed());
    QVERIFY(rig.Channel5Enabled());
    QVERIFY(!rig.Channel6Enabled());
    QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Manual);
    QCOMPARE(rig.gate.OwnerOf(Output::Ch6), CommandSource::Regulation);
    QCOMPARE(rig.sim.RegulationType(), int(kFlowControlHighDirect));
    // Straight from one type to the next, no "none" in between.
    QCOMPARE(rig.Flush(), (QStringList{"RSID", "RSHF"}));

    rig.Select(kFlowControlNone);
    QVERIFY(rig.IsIdle());
    QVERIFY(rig.Channel5Enabled());
    QVERIFY(rig.Channel6Enabled());
    for (Output output : {Output::Ch5, Output::Ch6, Output::Regulation})
        QCOMPARE(rig.gate.OwnerOf(output), CommandSource::Manual);
    QCOMPARE(rig.Flush(), QStringList{"RSNONE"});
    QVERIFY(rig.prompts.boxes.isEmpty());
}

// The board goes while the refusal box is open: the main window's reset runs
// inside the box's loop, before the page goes back to "NONE". With no board,
// no pump row may come back.
void RegulationPageTest::boardLostDuringARefusalLeavesRowsLocked() {
    class LosingPrompts final : public IUserPrompts {
    public:
        LosingPrompts() { SetPrompts(this); }
        ~LosingPrompts() override { SetPrompts(nullptr); }
        QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, const QString&,
                                               QMessageBox::Icon,
                                               QMessageBox::StandardButtons) override {
            if (onBox)
                onBox();
            boxes << text;
            return QMessageBox::Ok;
        }
        QString PickFolder(QWidget*) override { return {}; }
        void Beep() override {}
        std::function<void()> onBox;
        QStringList boxes;
    };
    Rig rig(Board(QStringLiteral("4AT")));
    LosingPrompts prompts;
    QVERIFY(rig.Start(true));
    QVERIFY(rig.Channel5Enabled());
    prompts.onBox = [&rig] {
        rig.link.ClosePort();  // what a lost port leaves behind
        rig.control.DisableAllChannels();
        rig.page.DeactivatePage();
    };
    rig.Choose(kFlowControlVolume);  // no kv-Salva: refused at once
    QCOMPARE(prompts.boxes.size(), 1);
    QVERIFY(!rig.Channel5Enabled());
    QVERIFY(!rig.Channel6Enabled());
    for (int c = 0; c < kChannelCount; ++c)
        QVERIFY(!rig.control.GetDlgItem(ControlPageIds::kOnOffButton[c])->isEnabled());

    // Even if only the port is gone and nobody told the pages yet.
    Rig rig2(Board(QStringLiteral("4AT")));
    QVERIFY(rig2.Start(true));
    rig2.Select(kFlowControlIndirect);  // the regulation holds CH5
    QVERIFY(!rig2.Channel5Enabled());
    rig2.link.ClosePort();
    rig2.Choose(kFlowControlNone);  // gives CH5 back, to a port that is gone
    QVERIFY(!rig2.Channel5Enabled());
}

// The page takes the channel its type drives from the gate's owners, whether
// or not a Control page is there to lock its rows: no schedule, protocol or
// script can switch it meanwhile.
void RegulationPageTest::drivenChannelIsTakenAtTheGate() {
    Rig rig(Board(QStringLiteral("4AT")));
    rig.controlOnGate = false;
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlIndirect);
    QVERIFY(rig.IsArmed());
    QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Regulation);
    QVERIFY(!rig.gate.TakeOutput(Output::Ch5, CommandSource::Timer));
    const Verdict verdict =
        rig.gate.Submit({BoardCommand::Op::ChannelOn, 4}, CommandSource::Protocol);
    QVERIFY(!verdict.allowed);
    QCOMPARE(verdict.reason, Verdict::Reason::Owner);
    QVERIFY2(verdict.text.contains(QStringLiteral("regulation")), qPrintable(verdict.text));

    rig.Select(kFlowControlNone);
    QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Manual);
    QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Timer));
}

void RegulationPageTest::progressBarShowsWhetherTheRegulationRuns() {
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlIndirect);
    rig.Flush();

    QTest::mouseClick(rig.page.Item<QPushButton>(kStart), Qt::LeftButton);
    QCOMPARE(rig.Progress(), 100);
    QTest::mouseClick(rig.page.Item<QPushButton>(kStop), Qt::LeftButton);
    QCOMPARE(rig.Progress(), 0);
    QTest::mouseClick(rig.page.Item<QPushButton>(kStart), Qt::LeftButton);
    QCOMPARE(rig.Flush(), (QStringList{"RR", "RP", "RR"}));
    QVERIFY(rig.sim.IsRegulating());

    // Another type, or none, stops the board's regulation: the square goes out with it.
    rig.Select(kFlowControlNone);
    QCOMPARE(rig.Progress(), 0);
    QCOMPARE(rig.Flush(), QStringList{"RSNONE"});
    QVERIFY(!rig.sim.IsRegulating());

    // The square follows whoever runs the regulation, not the page's clicks.
    QVERIFY(rig.gate.TakeOutput(Output::Regulation, CommandSource::Protocol));
    QVERIFY(rig.gate
                .Submit({BoardCommand::Op::SelectRegulation, 0, kFlowControlIndirect},
                        CommandSource::Protocol)
                .allowed);
    QVERIFY(rig.gate.Submit({BoardCommand::Op::StartRegulation}, CommandSource::Protocol).allowed);
    QCOMPARE(rig.Progress(), 100);
    rig.page.OnStart();  // refused: the protocol holds the regulation
    QCOMPARE(rig.Progress(), 100);
    QVERIFY(rig.gate.Submit({BoardCommand::Op::StopRegulation}, CommandSource::Protocol).allowed);
    QCOMPARE(rig.Progress(), 0);
    rig.page.OnStart();
    QCOMPARE(rig.Progress(), 0);
    QCOMPARE(rig.Flush(), (QStringList{"RSID", "RR", "RP"}));
}

// All off (the button, F12, an alarm) stops the board's regulation: the
// square goes dark without Stop, and CH5's button reads off.
void RegulationPageTest::allOffDarkensTheRunningSquare() {
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlIndirect);
    QTest::mouseClick(rig.page.Item<QPushButton>(kStart), Qt::LeftButton);
    QCOMPARE(rig.Progress(), 100);
    QTRY_COMPARE(rig.control.Item<QPushButton>(ControlPageIds::kOnOffButton[4])->text(),
                 QStringLiteral("on"));
    rig.Flush();

    rig.gate.AllOff(CommandSource::Manual, QStringLiteral("button"));
    QTRY_COMPARE(rig.Progress(), 0);
    QTRY_COMPARE(rig.control.Item<QPushButton>(ControlPageIds::kOnOffButton[4])->text(),
                 QStringLiteral("off"));
    QVERIFY(rig.Flush().contains(QStringLiteral("RP")));
    QVERIFY(!rig.sim.IsRegulating());
}

void RegulationPageTest::deactivationKeepsTheSelection() {
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlVolume);
    QVERIFY(rig.IsArmed());
    rig.page.Item<QLineEdit>(kTarget)->setText(QStringLiteral("80"));
    rig.page.OnStart();
    rig.Flush();

    rig.page.DeactivatePage();
    for (int id : {kFlowControlType, kTarget, kSet, kStart, kStop})
        QVERIFY(!rig.Enabled(id));
    QCOMPARE(rig.Text(kTarget), QStringLiteral("500"));
    QCOMPARE(rig.Text(kRangeLabel), QString());
    QCOMPARE(rig.Text(kUnitLabel), QStringLiteral("µl"));
    QCOMPARE(rig.Progress(), 100);
    QCOMPARE(rig.Flush(), QStringList());

    rig.page.ActivatePage();
    QVERIFY(rig.IsIdle());
    QCOMPARE(rig.page.m_flowControlType->currentIndex(), int(kFlowControlVolume));
    QCOMPARE(rig.Flush(), QStringList());
}

// The selector acts only on a choice of another type: the running type picked
// again is not sent again and the typed target stays.
void RegulationPageTest::choosingTheRunningTypeAgainChangesNothing() {
    Rig rig(Board(QStringLiteral("4AST")));
    QVERIFY(rig.Start(true));
    rig.Select(kFlowControlLowDirect);
    QCOMPARE(rig.Flush(), QStringList{"RSLF"});
    rig.page.Item<QLineEdit>(kTarget)->setText(QStringLiteral("700"));

    rig.Select(kFlowControlLowDirect);
    QCOMPARE(rig.Flush(), QStringList());
    QCOMPARE(rig.Text(kTarget), QStringLiteral("700"));
    QVERIFY(rig.IsArmed());

    // Another type still runs, with the target back at its default.
    rig.Select(kFlowControlVolume);
    QCOMPARE(rig.Flush(), QStringList{"RSVD"});
    QCOMPARE(rig.Text(kTarget), QStringLiteral("500"));
}

// The board loses the connection (or the user leaves it) while a selection is
// waiting for its answer: the late answer neither arms the page nor tells the
// user anything.
void RegulationPageTest::answerAfterDeactivationIsDropped() {
    Rig rig(Board(QStringLiteral("4ST")));
    QVERIFY(rig.Start(true));

    // The answer can only reach the page through its event loop, after this.
    rig.Choose(kFlowControlLowDirect);
    rig.page.DeactivatePage();
    QVERIFY(rig.sim.WaitForReceived(QStringLiteral("RSLF"), 10000));
    QVERIFY(rig.link.WaitIdle());
    QCoreApplication::processEvents();
    QTest::qWait(50);

    QVERIFY(rig.prompts.boxes.isEmpty());
    for (int id : {kFlowControlType, kTarget, kSet, kStart, kStop})
        QVERIFY(!rig.Enabled(id));
    QCOMPARE(rig.Text(kRangeLabel), QString());
    QCOMPARE(rig.page.m_flowControlType->currentIndex(), int(kFlowControlLowDirect));

    // Back with a board: the selector is free for the next choice.
    rig.page.ActivatePage();
    QVERIFY(rig.IsIdle());
}

QTEST_MAIN(RegulationPageTest)
#include "tst_regulation_page.moc"
