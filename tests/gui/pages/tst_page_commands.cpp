// The pages' commands through the command gate, against the simulated board:
// for each page and source, with limits and owners set up, what reaches the
// wire and what is refused, and where the user is told why.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTimeEdit>
#include <QToolTip>
#include <QtTest>
#include <functional>
#include <type_traits>

#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/PumpRig.h"
#include "gui/pages/RegulationPage.h"
#include "gui/pages/RegulationPageIds.h"
#include "gui/pages/TimerPage.h"
#include "gui/pages/TimerPageIds.h"
#include "link/DeviceLink.h"
#include "support/FakePrompts.h"
#include "support/UserInput.h"

namespace {

// A page reads the link and sends through the gate only: what it is handed
// of the link cannot write to the port.
template <typename Page>
constexpr bool kReadsLinkOnly =
    std::is_invocable_v<decltype(&Page::SetDeviceLink), Page&, const CDeviceLink*>;
// The trait asks whether SetDeviceLink can be called with a pointer to a const link. A page whose
// setter took a plain CDeviceLink* would make it false, since const is not dropped implicitly, and
// the build would stop here before any test runs.
static_assert(kReadsLinkOnly<CControlPage> && kReadsLinkOnly<CRegulationPage> &&
              kReadsLinkOnly<CTimerPage> && kReadsLinkOnly<CDataLoggingPage>);

// Three pages on one gate and one board with a kv-Salva on CH5, set up as the
// main window does after connecting, the flow sensor streaming (a regulation
// needs it).
struct PagesRig : CPumpRig {
    PagesRig() : CPumpRig(QStringLiteral("4ST")) {}

    // Must succeed before any helper below is used, so each test wraps it in QVERIFY. It returns
    // false when connecting fails or when the flow stream is refused or not answered in time; the
    // steps after that are not checked one by one.
    bool Prepare() {
        if (!Connect())
            return false;
        Verdict verdict;
        // SubmitForReply fills the verdict at once and gives the board's reply through the future.
        // The verdict is tested first, so a command the gate refused is not waited for.
        QFuture<ReplyStatus> flow =
            gate.SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                CommandSource::Manual, {}, verdict);
        if (!verdict.allowed || !AwaitFuture(flow))
            return false;
        // The element type is spelled out because the three pointers have different types, from
        // which a braced list alone could not deduce a common one. Each page gets the gate before
        // InitDialog here, so its controls are set up with a gate already in place.
        for (CPageBase* page : std::initializer_list<CPageBase*>{&control, &timer, &regulation}) {
            page->SetCommandGate(&gate);
            page->InitDialog();
        }
        control.SetDeviceLink(&link);
        regulation.SetDeviceLink(&link);
        timer.SetControlPage(&control);
        // Time on the Timer page is under the test's control from here on: its own tick is stopped
        // and its clock stands at 1000 ms. A phase changes only when a case replaces m_clock and
        // calls Tick itself, so a slow machine cannot add a switching command to the wire.
        timer.TickTimer().stop();
        timer.m_clock = [] { return qint64(1000); };
        AnnounceDrivers(control, timer, regulation);
        regulation.ActivatePage();
        RunUpdateLoop(control);  // the window's loop has run once
        // The board hears each group's frequency once after a connect, with
        // its first switch-on; told here, the cases below are the pages' alone.
        for (int g = 0; g < kFrequencyGroupCount; ++g)
            gate.Submit({BoardCommand::Op::SetFrequency, g,
                         gate.State().Frequency(g).value_or(CommandGate::kFirstFrequency),
                         SensorKind::None},
                        CommandSource::Safety);
        // Takes the commands of the whole setup off the record, so the next Flush returns only
        // what came after it. Without this the frequency commands above would show up in the first
        // wire list compared.
        Flush();
        return true;
    }

    // The index counts from zero while the wire counts from one: ClickControl(0) switches CH1,
    // seen as P1. The button toggles, so a second click on the same channel switches it off again.
    void ClickControl(int channel) {
        control.Item<QPushButton>(ControlPageIds::kOnOffButton[channel])->click();
    }
    // Gives the channel an on phase of 10 s and presses its schedule button. With the clock
    // standing at 1000 ms, that phase ends at 11000 ms. The button toggles too, so pressing it
    // once more stops the schedule.
    void StartSchedule(int channel) {
        timer.Item<QTimeEdit>(TimerPageIds::kOnTimePicker[channel])->setTime(QTime(0, 0, 10));
        timer.Item<QPushButton>(TimerPageIds::kActiveButton[channel])->click();
    }
    void SelectRegulation(int type) {
        PickEntry(regulation.m_flowControlType, type);
        // Waits up to 10 s for the type box to be enabled again before the caller goes on. A
        // timeout records a failure but returns from this helper only, so the rest of the calling
        // case still runs.
        QTRY_VERIFY_WITH_TIMEOUT(regulation.m_flowControlType->isEnabled(), 10000);
    }
    // Sets the text from code and presses Set, without any key events. The typed path, with Enter
    // or leaving the box, is exercised separately in typedValues.
    void SetTarget(int target) {
        regulation.Item<QLineEdit>(RegulationPageIds::kTarget)->setText(QString::number(target));
        regulation.Item<QPushButton>(RegulationPageIds::kSet)->click();
    }
    // Reads the limits in force, lets the caller change some fields and puts the whole set back.
    // Limits set by an earlier call therefore stay as they were, and a case names only the one it
    // is about.
    void SetLimits(const std::function<void(SafetyLimits&)>& change) {
        SafetyLimits limits = gate.Limits();
        change(limits);
        gate.SetLimits(limits);
    }

    // The pages keep pointers to the gate and the link, which belong to the base struct. Members
    // are destroyed before the base, so the pages go first and do not outlive what they point to.
    // Keep the gate and the link out of the members declared after the pages.
    CControlPage control;
    CTimerPage timer;
    CRegulationPage regulation;
    CFakePrompts prompts;
};

using Step = std::function<void(PagesRig&)>;

}  // namespace

// The table tests run all their cases inside one test function, so init clears the stored settings
// only before the first of them and each loop clears them again for every case. A failed check
// returns from the function, which leaves the later cases of that table unrun; the case name in
// the message tells how far it came.
class TestPageCommands : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Both directories are members so that they last as long as the test object: the environment
    // set up in initTestCase points into them for every test, and they are deleted with the object
    // at the end.
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(
            QStringLiteral("pulsaverde.serial.debug=false\npulsaverde.safety.info=false"));
    }
    void init() { ClearStoredSettings(); }

    // Each case runs on a rig of its own: setup brings it to the starting state, what setup caused
    // is dropped, then act is run and judged. Four things are compared: the commands on the wire
    // in exact order, the refusals the pages emitted, the number of message boxes, and the gate's
    // history.
    void commandsFromEachPage() {
        struct Case {
            const char* name;
            Step setup;
            Step act;
            QStringList wire;      // what the board receives from act
            QString refusal = {};  // part of the reason the page tells, empty: none told
            int boxes = 0;         // message boxes act puts up
            // Compared only when the case expects something on the wire or a refusal. The cases
            // that end in a message box alone, such as a timer started on the regulated channel,
            // leave it at its default and it is not looked at.
            CommandSource lastSource = CommandSource::Manual;  // of act's last record
        };
        const auto none = [](PagesRig&) {};
        const QList<Case> cases = {
            {"manual on and off",
             none,
             [](PagesRig& r) {
                 // The first click switches the channel on at the amplitude of its row, 250, and
                 // the second switches it off, which gives P1V250 and then P1OFF.
                 r.ClickControl(0);
                 r.ClickControl(0);
             },
             {"P1V250", "P1OFF"}},
            {"manual shape",
             none,
             [](PagesRig& r) {
                 // The two indices reach the wire unchanged: group 0 and shape 2 become CS0=2.
                 r.control.Item<QRadioButton>(ControlPageIds::kShapeButton[0][2])->click();
             },
             {"CS0=2"}},
            {"manual value of a running channel",
             [](PagesRig& r) { r.ClickControl(1); },
             [](PagesRig& r) {
                 // Entering the value does not finish the job: the update loop is what offers it
                 // to the gate, so the act runs the loop once afterwards.
                 r.control.EnterAmplitude(1, 120);
                 r.RunUpdateLoop(r.control);
             },
             {"P2V120"}},
            {"manual value above the limit, told once",
             [](PagesRig& r) {
                 r.ClickControl(0);
                 r.SetLimits([](SafetyLimits& l) { l.maxAmplitude[0] = 200; });
             },
             [](PagesRig& r) {
                 // 240 lies over the limit of 200 set in setup, so nothing may go out. The loop
                 // runs twice because the value stays in the row and is offered again; the second
                 // offer must not tell the user a second time.
                 r.control.EnterAmplitude(0, 240);  // as a value the row held before
                 r.RunUpdateLoop(r.control);
                 r.RunUpdateLoop(r.control);
             },
             {},
             "above its limit 200"},
            {"manual frequency above the group's limit",
             [](PagesRig& r) { r.SetLimits([](SafetyLimits& l) { l.maxFrequency[2] = 300; }); },
             [](PagesRig& r) {
                 // The frequency is entered for group 0, which is CH1 to CH4, while the limit was
                 // set at index 2, which is CH3. One channel's limit therefore binds the whole
                 // group that shares the frequency: 500 is refused against 300.
                 r.control.EnterFrequency(0, 500);
                 r.RunUpdateLoop(r.control);
             },
             {},
             "above its limit 300"},
            {"manual value of a scheduled channel goes through",
             [](PagesRig& r) { r.StartSchedule(0); },
             [](PagesRig& r) {
                 // A schedule owns the switching of its channel and not its amplitude, so the
                 // manual value of 90 passes while the timer is the owner.
                 r.control.EnterAmplitude(0, 90);
                 r.RunUpdateLoop(r.control);
             },
             {"P1V90"}},
            {"manual value of a regulated channel stays off the wire quietly",
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             [](PagesRig& r) {
                 // Index 4 is CH5, the channel the regulation drives. The row expects no command,
                 // no refusal and no box, and in that combination the loop below also demands that
                 // the history has not grown.
                 r.control.EnterAmplitude(4, 60);
                 r.RunUpdateLoop(r.control);
             },
             {}},
            {"manual value of a channel the interface holds stays off the wire quietly",
             [](PagesRig& r) {
                 r.ClickControl(2);
                 // The channel is switched on by hand first and taken over afterwards, so it is
                 // running when the value is entered and only the new owner keeps the value off
                 // the wire.
                 r.gate.TakeOutput(Output::Ch3, CommandSource::Api);
             },
             [](PagesRig& r) {
                 r.control.EnterAmplitude(2, 70);
                 r.RunUpdateLoop(r.control);
             },
             {}},
            {"timer start and stop",
             none,
             [](PagesRig& r) {
                 r.StartSchedule(1);
                 // Ownership is checked between the two clicks: starting the schedule takes the
                 // channel for the timer, stopping it gives the channel back to manual use. A
                 // failed QCOMPARE in here leaves this lambda only, but it still marks the test as
                 // failed.
                 QCOMPARE(r.gate.OwnerOf(Output::Ch2), CommandSource::Timer);
                 r.timer.Item<QPushButton>(TimerPageIds::kActiveButton[1])->click();
                 QCOMPARE(r.gate.OwnerOf(Output::Ch2), CommandSource::Manual);
             },
             {"P2V250", "P2OFF"},
             {},
             0,
             CommandSource::Timer},
            {"timer phase change",
             [](PagesRig& r) { r.StartSchedule(3); },
             [](PagesRig& r) {
                 // Moves the clock from 1000 to 11000 ms, exactly the 10 s of the on phase, so the
                 // next tick must switch the channel off.
                 r.timer.m_clock = [] { return qint64(11000); };
                 r.timer.Tick();
             },
             {"P4OFF"},
             {},
             0,
             CommandSource::Timer},
            {"timer on a channel below its driver's lowest amplitude",
             [](PagesRig& r) { r.SetLimits([](SafetyLimits& l) { l.maxAmplitude[1] = 0; }); },
             [](PagesRig& r) { r.StartSchedule(1); },
             {},
             "below the driver's lowest amplitude",
             0,
             CommandSource::Timer},
            {"timer on the regulated channel",
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             [](PagesRig& r) { r.StartSchedule(4); },
             {},
             {},
             1},
            {"regulation target, start and stop",
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             [](PagesRig& r) {
                 // The target goes out before the start, and each step adds one command: RT300,
                 // RR, RP. The stop belongs to the act as well, so the last record in the history
                 // is still one from the regulation.
                 r.SetTarget(300);
                 r.regulation.OnStart();
                 r.regulation.OnStop();
             },
             {"RT300", "RR", "RP"},
             {},
             0,
             CommandSource::Regulation},
            {"regulation target above the ceiling is set to it",
             [](PagesRig& r) {
                 // The page lowers the target before it reaches the gate: 300 becomes the ceiling
                 // of 200 and is sent as RT200. That is why the case expects no refusal and an
                 // allowed verdict on the last record.
                 r.SetLimits([](SafetyLimits& l) { l.targetCeiling = 200; });
                 r.SelectRegulation(kFlowControlLowDirect);
             },
             [](PagesRig& r) { r.SetTarget(300); },
             {"RT200"},
             {},
             0,
             CommandSource::Regulation},
            {"regulation the protocol holds",
             [](PagesRig& r) { r.gate.TakeOutput(Output::Regulation, CommandSource::Protocol); },
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             {},
             {},
             1},
        };

        for (const Case& c : cases) {
            ClearStoredSettings();  // the last case's pages saved their values
            PagesRig rig;
            QVERIFY2(rig.Prepare(), c.name);
            c.setup(rig);
            // Drops the commands and, below, the message boxes that setup caused, so both are
            // counted from the act alone.
            rig.Flush();
            rig.prompts.boxes.clear();
            // The spies are created after setup for the same reason: a refusal told while the
            // state was being prepared is not held against the act.
            QSignalSpy control(&rig.control, &CPageBase::commandRefused);
            QSignalSpy timer(&rig.timer, &CPageBase::commandRefused);
            QSignalSpy regulation(&rig.regulation, &CPageBase::commandRefused);
            const std::size_t recorded = rig.gate.History().size();

            c.act(rig);

            // The lists must match in content, order and length, so an extra or repeated command
            // fails the case just as a missing one does.
            const QStringList wire = rig.Flush();
            QVERIFY2(wire == c.wire, qPrintable(QStringLiteral("%1: %2").arg(
                                         QString::fromLatin1(c.name), wire.join(' '))));
            QStringList told;
            for (QSignalSpy* spy : {&control, &timer, &regulation}) {
                for (const QList<QVariant>& args : *spy)
                    told << args.at(0).toString();
            }
            if (c.refusal.isEmpty()) {
                QVERIFY2(told.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(
                                             QString::fromLatin1(c.name), told.join('|'))));
            } else {
                // Once, however often the loop offers the value.
                QCOMPARE_EQ(told.size(), 1);
                // Exactly one refusal is in the list at this point, because the comparison before
                // it returns otherwise; first() cannot be called on an empty list.
                QVERIFY2(told.first().contains(c.refusal), qPrintable(told.first()));
            }
            QVERIFY2(rig.prompts.boxes.size() == c.boxes, c.name);
            // What goes nowhere and tells nothing leaves nothing on the record
            // either: no refused command the user never gave.
            if (c.wire.isEmpty() && c.refusal.isEmpty() && c.boxes == 0) {
                QVERIFY2(rig.gate.History().size() == recorded,
                         qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(c.name),
                                                                 rig.gate.History().back().text)));
            }
            // The gate saw the act, as its source, and kept it in its history.
            if (!c.wire.isEmpty() || !c.refusal.isEmpty()) {
                QVERIFY2(rig.gate.History().size() > recorded, c.name);
                const CommandRecord& last = rig.gate.History().back();
                // The last record must carry the expected source, and its verdict must agree with
                // the expectation: allowed when no refusal is expected, refused when one is.
                QVERIFY2(last.source == c.lastSource && last.verdict.allowed == c.refusal.isEmpty(),
                         qPrintable(QStringLiteral("%1: %2 %3 %4")
                                        .arg(QString::fromLatin1(c.name), SourceName(last.source),
                                             last.text, last.verdict.text)));
            }
        }
    }

    // A value typed into a numeric box, as the user's keys give it: what
    // reaches the wire, what the box shows after, and the reason it gives.
    void typedValues() {
        // The frequency box is the one shared by CH1 to CH4 and goes out as F0, the amplitude box
        // goes out as P5V, and the target box on the Regulation page goes out as RT.
        enum class Box { Ch1To4Frequency, Ch5Amplitude, Target };
        using Keys = std::function<void(QLineEdit*)>;
        // Selecting everything first makes the keys replace the old value. An empty text sends no
        // key at all, which is why the row for an empty box adds a Backspace to delete the
        // selection. The text is captured by value because the returned function runs long after
        // this call.
        auto type = [](const QString& text) {
            return [text](QLineEdit* box) {
                box->selectAll();
                QTest::keyClicks(box, text);
            };
        };
        auto key = [](Qt::Key k) { return [k](QLineEdit* box) { QTest::keyClick(box, k); }; };
        // The rig's pages are not shown in this test, so no real focus change can take place. The
        // event is sent straight to the box instead; sendEvent delivers it before it returns, so
        // an event on the stack is enough.
        const Keys leave = [](QLineEdit* box) {
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(box, &out);
        };
        const Keys enter = key(Qt::Key_Return);
        struct Case {
            const char* name;
            Box box;
            Step setup;
            QList<Keys> keys;
            QStringList wire;
            QString shown;
            QString reason = {};  // empty: the value was taken as typed
        };
        const auto none = [](PagesRig&) {};
        // Switches CH5 on before the keys are typed. The switch-on command is dropped by the flush
        // ahead of the keys, so the wire lists start with the first typed value.
        const auto salvaOn = [](PagesRig& r) { r.ClickControl(4); };
        const auto lowFlow = [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); };
        // The frequency starts at 100 and the target at 500. A number outside the range is applied
        // at the nearest end, so 20 gives F0=50, and one too long for any integer counts as too
        // high, not as garbage. Text that is no number, such as 15 followed by the letter O, sends
        // nothing and brings back the last applied value. Steps follow the same rules: PageDown
        // from 55 asks for 45 and gets 50.
        const QList<Case> cases = {
            {"in range, Enter",
             Box::Ch1To4Frequency,
             none,
             {type("150"), enter},
             {"F0=150"},
             "150"},
            {"in range, leaving the box",
             Box::Ch1To4Frequency,
             none,
             {type("150"), leave},
             {"F0=150"},
             "150"},
            {"with its unit",
             Box::Ch1To4Frequency,
             none,
             {type("150 hz"), enter},
             {"F0=150"},
             "150"},
            {"typing alone applies nothing; Escape takes it back",
             Box::Ch1To4Frequency,
             none,
             {type("150"), key(Qt::Key_Escape), leave},
             {},
             "100"},
            {"below the range",
             Box::Ch1To4Frequency,
             none,
             {type("20"), enter},
             {"F0=50"},
             "50",
             "20 Hz is below the driver's range 50-800 Hz; set to 50 Hz."},
            {"above the range",
             Box::Ch1To4Frequency,
             none,
             {type("900"), leave},
             {"F0=800"},
             "800",
             "900 Hz is above the driver's range 50-800 Hz; set to 800 Hz."},
            {"far beyond any number",
             Box::Ch1To4Frequency,
             none,
             {type("99999999999999999999999"), enter},
             {"F0=800"},
             "800",
             "99999999999999999999999"},
            {"negative",
             Box::Ch1To4Frequency,
             none,
             {type("-5"), enter},
             {"F0=50"},
             "50",
             "-5 Hz is below the driver's range 50-800 Hz; set to 50 Hz."},
            {"above the limit",
             Box::Ch1To4Frequency,
             [](PagesRig& r) { r.SetLimits([](SafetyLimits& l) { l.maxFrequency[2] = 300; }); },
             {type("500"), enter},
             {"F0=300"},
             "300",
             "500 Hz is above the limit 300 Hz set in Safety; set to 300 Hz."},
            {"garbage goes back to the value applied",
             Box::Ch1To4Frequency,
             none,
             {type("15O"), enter},
             {},
             "100",
             "\"15O\" is not a whole number; type digits only, e.g. 100 Hz."},
            {"a pasted page is quoted short",
             Box::Ch1To4Frequency,
             none,
             {type(QString(100, u'x')), enter},
             {},
             "100",
             "\"xxxxxxxxxxxxxxxxxxxxxxxx\u2026\" is not a whole number"},
            {"empty goes back to the value applied",
             Box::Ch1To4Frequency,
             none,
             {type(""), key(Qt::Key_Backspace), leave},
             {},
             "100",
             "\"\" is not a whole number"},
            {"Up and Down step by one",
             Box::Ch1To4Frequency,
             none,
             {key(Qt::Key_Up), key(Qt::Key_Up), key(Qt::Key_Down)},
             {"F0=101", "F0=102", "F0=101"},
             "101"},
            {"PageUp and PageDown step by ten",
             Box::Ch1To4Frequency,
             none,
             {key(Qt::Key_PageUp), key(Qt::Key_PageDown), key(Qt::Key_PageDown)},
             {"F0=110", "F0=100", "F0=90"},
             "90"},
            {"Up steps from what is typed",
             Box::Ch1To4Frequency,
             none,
             {type("150"), key(Qt::Key_Up)},
             {"F0=151"},
             "151"},
            {"PageDown past the bottom stops there",
             Box::Ch1To4Frequency,
             none,
             {type("55"), enter, key(Qt::Key_PageDown)},
             {"F0=55", "F0=50"},
             "50",
             "45 Hz is below the driver's range 50-800 Hz; set to 50 Hz."},
            {"amplitude above the limit",
             Box::Ch5Amplitude,
             [](PagesRig& r) {
                 // 150 V is still inside the driver's range of 1-150 V, so it is the limit of 120
                 // that lowers it and the reason must name Safety. The 50 typed before shows that
                 // a value under the limit passes untouched.
                 r.ClickControl(4);
                 r.SetLimits([](SafetyLimits& l) { l.maxAmplitude[4] = 120; });
             },
             {type("50"), enter, type("150"), enter},
             {"P5V50", "P5V120"},
             "120",
             "150 V is above the limit 120 V set in Safety; set to 120 V."},
            {"amplitude above the driver's range",
             Box::Ch5Amplitude,
             salvaOn,
             {type("50"), enter, type("200"), enter},
             {"P5V50", "P5V150"},
             "150",
             "200 V is above the driver's range 1-150 V; set to 150 V."},
            {"target in range, leaving the box",
             Box::Target,
             lowFlow,
             {type("300"), leave},
             {"RT300"},
             "300"},
            {"target above the type's range",
             Box::Target,
             lowFlow,
             {type("1500"), enter},
             {"RT1000"},
             "1000",
             "1500 µl/min is above the Low Direct Flow range 5-1000 µl/min; set to 1000 µl/min."},
            {"target above the ceiling",
             Box::Target,
             [](PagesRig& r) {
                 // 300 is well inside the type's range of 5-1000, so only the ceiling can be the
                 // cause; the reason must speak of the limit and not of the range.
                 r.SetLimits([](SafetyLimits& l) { l.targetCeiling = 200; });
                 r.SelectRegulation(kFlowControlLowDirect);
             },
             {type("300"), enter},
             {"RT200"},
             "200",
             "300 µl/min is above the limit 200 µl/min set in Safety; set to 200 µl/min."},
            {"target PageUp", Box::Target, lowFlow, {key(Qt::Key_PageUp)}, {"RT510"}, "510"},
            {"target garbage",
             Box::Target,
             lowFlow,
             {type("abc"), leave},
             {},
             "500",
             "\"abc\" is not a whole number"},
        };

        for (const Case& c : cases) {
            ClearStoredSettings();
            PagesRig rig;
            QVERIFY2(rig.Prepare(), c.name);
            c.setup(rig);
            // Lets values left over from setup go out now, so the flush that follows removes them
            // and they do not mix with the typed ones.
            rig.RunUpdateLoop(rig.control);
            rig.Flush();
            QLineEdit* box = c.box == Box::Target
                                 ? rig.regulation.Item<QLineEdit>(RegulationPageIds::kTarget)
                             : c.box == Box::Ch5Amplitude
                                 ? rig.control.Item<QLineEdit>(ControlPageIds::kAmplitudeEdit[4])
                                 : rig.control.Item<QLineEdit>(ControlPageIds::kFrequencyEdit[0]);
            // Keys sent to a disabled or read-only box change nothing. Without this check, rows
            // that expect an unchanged value and an empty wire could pass without testing
            // anything.
            QVERIFY2(box->isEnabled() && !box->isReadOnly(), c.name);

            for (const Keys& keys : c.keys) {
                keys(box);
                // Run after every step and not once at the end, so each step's value can go out by
                // itself: Up, Up, Down must give 101, 102 and 101, where a single run at the end
                // could see only the last one.
                rig.RunUpdateLoop(rig.control);  // the window's loop between the keys
            }

            const QStringList wire = rig.Flush();
            QVERIFY2(wire == c.wire, qPrintable(QStringLiteral("%1: %2").arg(
                                         QString::fromLatin1(c.name), wire.join(' '))));
            QVERIFY2(box->text() == c.shown, qPrintable(box->text()));
            // The reason leads the box's tooltip; without one only the range is there.
            const QString tip = box->toolTip();
            // The line break separates the reason from the range that follows it. Its absence
            // proves that no reason is left over, and its presence beside a reason proves that the
            // range is still shown.
            if (c.reason.isEmpty())
                QVERIFY2(!tip.contains(u'\n'), qPrintable(tip));
            else
                QVERIFY2(tip.startsWith(c.reason) && tip.contains(u'\n'), qPrintable(tip));
        }
    }

    // As a user counts it: a click in the box, "150" typed, Enter; CH1 to
    // CH4 run at 150 Hz.
    void threeActionsSetAFrequency() {
        PagesRig rig;
        QVERIFY(rig.Prepare());
        // A real click and real focus need a visible, active window, so unlike the table tests
        // this one shows the page and waits until it is exposed.
        rig.control.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.control));
        QApplication::setActiveWindow(&rig.control);  // as a window manager would
        auto* box = rig.control.Item<QLineEdit>(ControlPageIds::kFrequencyEdit[0]);
        QCOMPARE(box->text(), QStringLiteral("100"));

        QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
        // The click must select the whole old value, or the digits would be inserted into 100
        // instead of replacing it. The check retries because the selection may come only after the
        // click has been handled.
        QTRY_COMPARE(box->selectedText(), QStringLiteral("100"));
        QTest::keyClicks(box, QStringLiteral("150"));
        QTest::keyClick(box, Qt::Key_Return);
        rig.RunUpdateLoop(rig.control);

        // One command for three typed digits: the values 1 and 15 on the way to 150 must not reach
        // the board. The page's value and the slider are then checked to have followed the box.
        QCOMPARE(rig.Flush(), QStringList{QStringLiteral("F0=150")});
        QCOMPARE(rig.control.Frequency(0), 150);
        QCOMPARE(rig.control.Item<QSlider>(ControlPageIds::kFrequencyTrackBar[0])->value(), 150);
    }

    // On the screen the reason also pops up beside the box, and goes once a
    // value is taken as typed.
    void reasonShowsInABalloon() {
        PagesRig rig;
        QVERIFY(rig.Prepare());
        rig.control.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.control));
        QApplication::setActiveWindow(&rig.control);
        auto* box = rig.control.Item<QLineEdit>(ControlPageIds::kFrequencyEdit[0]);
        box->setFocus();
        auto enter = [box](const char* text) {
            box->selectAll();
            QTest::keyClicks(box, QString::fromLatin1(text));
            QTest::keyClick(box, Qt::Key_Return);
        };
        enter("900");
        // Tooltips are shown and hidden by the event loop, possibly a moment later, so both
        // visibility checks retry instead of looking once.
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(),
                 QStringLiteral("900 Hz is above the driver's range 50-800 Hz; set to 800 Hz."));
        enter("150");
        QTRY_VERIFY(!QToolTip::isVisible());
    }

    // A control greyed because another sender holds its channel says who and
    // what ends it, and says nothing more once it is usable again.
    void greyedControlsSayWhy() {
        using namespace ControlPageIds;
        // The reason is matched at the start of the tooltip of every greyed control. The usable
        // list shows how far an owner reaches, by naming controls of the same channel or group
        // that must stay enabled.
        struct Case {
            const char* name;
            Step take;
            Step giveBack;
            QList<int> greyed;  // the Control page's controls the owner greys
            QString why;
            QList<int> usable = {};  // controls of the channel that stay usable
        };
        // The frequency and shape belong to a group, so an owner of one channel greys them for the
        // others too: with CH3 taken, the shared frequency of CH1 to CH4 is greyed, yet CH2 keeps
        // its amplitude and switch. A schedule greys only the switch of its channel.
        const QList<Case> cases = {
            {"regulation",
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             [](PagesRig& r) { r.SelectRegulation(kFlowControlNone); },
             {kAmplitudeEdit[4], kAmplitudeTrackBar[4], kAmplitudeUpDown[4], kOnOffButton[4],
              kFrequencyEdit[1]},
             "CH5 is driven by the Regulation page; stop the regulation to set it here."},
            {"timer schedule: the switching only",
             [](PagesRig& r) { r.StartSchedule(0); },
             [](PagesRig& r) {
                 r.timer.Item<QPushButton>(TimerPageIds::kActiveButton[0])->click();
             },
             {kOnOffButton[0]},
             "CH1 is switched by a schedule on the Timer page; stop the schedule to switch it "
             "here.",
             {kAmplitudeEdit[0], kFrequencyEdit[0]}},
            {"protocol",
             [](PagesRig& r) { r.gate.TakeOutput(Output::Ch6, CommandSource::Protocol); },
             [](PagesRig& r) { r.gate.ReleaseOutput(Output::Ch6, CommandSource::Protocol); },
             {kAmplitudeEdit[5], kOnOffButton[5], kFrequencyTrackBar[2]},
             "CH6 is driven by the running protocol; stop the run on the Protocol page to set "
             "it here."},
            {"interface, one of a group",
             [](PagesRig& r) { r.gate.TakeOutput(Output::Ch3, CommandSource::Api); },
             [](PagesRig& r) { r.gate.ReleaseOutput(Output::Ch3, CommandSource::Api); },
             {kAmplitudeEdit[2], kOnOffButton[2], kFrequencyEdit[0], kShapeButton[0][1]},
             "CH3 is driven by the automation interface",
             {kAmplitudeEdit[1], kOnOffButton[1]}},
        };
        for (const Case& c : cases) {
            ClearStoredSettings();
            PagesRig rig;
            QVERIFY2(rig.Prepare(), c.name);
            auto widget = [&rig](int id) { return rig.control.GetDlgItem(id); };
            // No update loop is run by the test between the change of owner and the checks, so the
            // page has to grey its controls when the owner changes and not at its next update.
            c.take(rig);
            for (int id : c.greyed) {
                QVERIFY2(!widget(id)->isEnabled(), c.name);
                QVERIFY2(widget(id)->toolTip().startsWith(c.why),
                         qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(c.name),
                                                                 widget(id)->toolTip())));
            }
            for (int id : c.usable) {
                QVERIFY2(widget(id)->isEnabled(), c.name);
                // Each of the owner reasons contains this word with its spaces, as in "CH5 is
                // driven", so its absence shows that no reason is attached to a control that stays
                // usable.
                QVERIFY2(!widget(id)->toolTip().contains(QStringLiteral(" is ")), c.name);
            }
            c.giveBack(rig);
            for (int id : c.greyed) {
                QVERIFY2(widget(id)->isEnabled(), c.name);
                // Both words are needed: a schedule's reason says "switched" and the other owners'
                // reasons say "driven".
                QVERIFY2(!widget(id)->toolTip().contains(QStringLiteral("driven")) &&
                             !widget(id)->toolTip().contains(QStringLiteral("switched")),
                         qPrintable(widget(id)->toolTip()));
            }
        }
    }

    // Without a board every channel's controls say so; a board without a
    // channel's driver says that instead.
    void greyedWithoutABoardSaysSo() {
        using namespace ControlPageIds;
        CPumpRig rig(QStringLiteral("4A"));  // no driver for CH6
        CControlPage page;
        // The page is used without the larger rig, so that its state before Connect can be seen.
        // It is declared after the rig and is therefore destroyed before the gate and link it
        // points to.
        page.InitDialog();
        page.SetCommandGate(&rig.gate);
        page.SetDeviceLink(&rig.link);
        for (int id :
             {kAmplitudeEdit[0], kOnOffButton[0], kFrequencyTrackBar[0], kShapeButton[0][0]})
            QVERIFY2(
                page.GetDlgItem(id)->toolTip().startsWith(QStringLiteral("No board is connected")),
                qPrintable(page.GetDlgItem(id)->toolTip()));
        QVERIFY(rig.Connect());
        rig.AnnounceDrivers(page);
        QVERIFY(page.GetDlgItem(kOnOffButton[0])->isEnabled());
        // A usable switch has no tooltip at all, so the reason shown before connecting must be
        // removed completely, not replaced by another text.
        QCOMPARE(page.GetDlgItem(kOnOffButton[0])->toolTip(), QString());
        QVERIFY(!page.GetDlgItem(kOnOffButton[5])->isEnabled());
        QCOMPARE(
            page.GetDlgItem(kOnOffButton[5])->toolTip(),
            QStringLiteral(
                "This board has no pump driver for CH6; fit one and connect again to use it."));
    }

    // All off from anywhere ends the Timer page's schedules, so none of them
    // switches its channel on again at its next phase.
    void allOffEndsTheSchedules() {
        PagesRig rig;
        QVERIFY(rig.Prepare());
        rig.StartSchedule(0);
        rig.StartSchedule(5);
        rig.Flush();
        // The command goes to the gate directly and not through a page, so the Timer page has to
        // learn from the gate that its schedules are over.
        rig.gate.AllOff(CommandSource::Manual, QStringLiteral("test"));
        QVERIFY(!rig.timer.IsScheduleActive(0) && !rig.timer.IsScheduleActive(5));
        QCOMPARE(rig.gate.OwnerOf(Output::Ch1), CommandSource::Manual);
        // At 60000 ms the 10 s on phase begun at 1000 ms is long past, so a schedule still alive
        // would act on this tick.
        rig.timer.m_clock = [] { return qint64(60000); };
        rig.timer.Tick();
        const QStringList wire = rig.Flush();
        // Only the two switch-on commands are looked for, since the all-off itself may leave
        // commands on the wire. The simulated board is asked as well, which covers a switch-on in
        // any other form.
        QVERIFY2(
            !wire.contains(QStringLiteral("P1V250")) && !wire.contains(QStringLiteral("P6V250")),
            qPrintable(wire.join(' ')));
        QVERIFY(!rig.sim.IsChannelRunning(0) && !rig.sim.IsChannelRunning(5));
    }
};

QTEST_MAIN(TestPageCommands)
#include "tst_page_commands.moc"
