// The pages' commands through the command gate, against the simulated board:
// for each page and source, with limits and owners set up, what reaches the
// wire and what is refused, and where the user is told why.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTimeEdit>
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
static_assert(kReadsLinkOnly<CControlPage> && kReadsLinkOnly<CRegulationPage> &&
              kReadsLinkOnly<CTimerPage> && kReadsLinkOnly<CDataLoggingPage>);

// Three pages on one gate and one board with a kv-Salva on CH5, set up as the
// main window does after connecting, the flow sensor streaming (a regulation
// needs it).
struct PagesRig : CPumpRig {
    PagesRig() : CPumpRig(QStringLiteral("4ST")) {}

    bool Prepare() {
        if (!Connect())
            return false;
        Verdict verdict;
        QFuture<ReplyStatus> flow =
            gate.SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                CommandSource::Manual, {}, verdict);
        if (!verdict.allowed || !AwaitFuture(flow))
            return false;
        for (CPageBase* page : std::initializer_list<CPageBase*>{&control, &timer, &regulation}) {
            page->SetCommandGate(&gate);
            page->InitDialog();
        }
        control.SetDeviceLink(&link);
        regulation.SetDeviceLink(&link);
        timer.SetControlPage(&control);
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
        Flush();
        return true;
    }

    void ClickControl(int channel) {
        control.Item<QPushButton>(ControlPageIds::kOnOffButton[channel])->click();
    }
    void StartSchedule(int channel) {
        timer.Item<QTimeEdit>(TimerPageIds::kOnTimePicker[channel])->setTime(QTime(0, 0, 10));
        timer.Item<QPushButton>(TimerPageIds::kActiveButton[channel])->click();
    }
    void SelectRegulation(int type) {
        PickEntry(regulation.m_flowControlType, type);
        QTRY_VERIFY_WITH_TIMEOUT(regulation.m_flowControlType->isEnabled(), 10000);
    }
    void SetTarget(int target) {
        regulation.Item<QLineEdit>(RegulationPageIds::kTarget)->setText(QString::number(target));
        regulation.Item<QPushButton>(RegulationPageIds::kSet)->click();
    }
    void SetLimits(const std::function<void(SafetyLimits&)>& change) {
        SafetyLimits limits = gate.Limits();
        change(limits);
        gate.SetLimits(limits);
    }

    CControlPage control;
    CTimerPage timer;
    CRegulationPage regulation;
    CFakePrompts prompts;
};

using Step = std::function<void(PagesRig&)>;

}  // namespace

class TestPageCommands : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(
            QStringLiteral("pulsaverde.serial.debug=false\npulsaverde.safety.info=false"));
    }
    void init() { ClearStoredSettings(); }

    void commandsFromEachPage() {
        struct Case {
            const char* name;
            Step setup;
            Step act;
            QStringList wire;      // what the board receives from act
            QString refusal = {};  // part of the reason the page tells, empty: none told
            int boxes = 0;         // message boxes act puts up
            CommandSource lastSource = CommandSource::Manual;  // of act's last record
        };
        const auto none = [](PagesRig&) {};
        const QList<Case> cases = {
            {"manual on and off",
             none,
             [](PagesRig& r) {
                 r.ClickControl(0);
                 r.ClickControl(0);
             },
             {"P1V250", "P1OFF"}},
            {"manual shape",
             none,
             [](PagesRig& r) {
                 r.control.Item<QRadioButton>(ControlPageIds::kShapeButton[0][2])->click();
             },
             {"CS0=2"}},
            {"manual value of a running channel",
             [](PagesRig& r) { r.ClickControl(1); },
             [](PagesRig& r) {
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
                 r.control.EnterAmplitude(0, 240);  // as a value the row held before
                 r.RunUpdateLoop(r.control);
                 r.RunUpdateLoop(r.control);
             },
             {},
             "above its limit 200"},
            {"manual frequency above the group's limit",
             [](PagesRig& r) { r.SetLimits([](SafetyLimits& l) { l.maxFrequency[2] = 300; }); },
             [](PagesRig& r) {
                 r.control.EnterFrequency(0, 500);
                 r.RunUpdateLoop(r.control);
             },
             {},
             "above its limit 300"},
            {"manual value of a scheduled channel goes through",
             [](PagesRig& r) { r.StartSchedule(0); },
             [](PagesRig& r) {
                 r.control.EnterAmplitude(0, 90);
                 r.RunUpdateLoop(r.control);
             },
             {"P1V90"}},
            {"manual value of a regulated channel stays off the wire quietly",
             [](PagesRig& r) { r.SelectRegulation(kFlowControlLowDirect); },
             [](PagesRig& r) {
                 r.control.EnterAmplitude(4, 60);
                 r.RunUpdateLoop(r.control);
             },
             {}},
            {"manual value of a channel the interface holds stays off the wire quietly",
             [](PagesRig& r) {
                 r.ClickControl(2);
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
                 r.SetTarget(300);
                 r.regulation.OnStart();
                 r.regulation.OnStop();
             },
             {"RT300", "RR", "RP"},
             {},
             0,
             CommandSource::Regulation},
            {"regulation target above the ceiling",
             [](PagesRig& r) {
                 r.SetLimits([](SafetyLimits& l) { l.targetCeiling = 200; });
                 r.SelectRegulation(kFlowControlLowDirect);
             },
             [](PagesRig& r) { r.SetTarget(300); },
             {},
             "above the ceiling 200",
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
            rig.Flush();
            rig.prompts.boxes.clear();
            QSignalSpy control(&rig.control, &CPageBase::commandRefused);
            QSignalSpy timer(&rig.timer, &CPageBase::commandRefused);
            QSignalSpy regulation(&rig.regulation, &CPageBase::commandRefused);
            const std::size_t recorded = rig.gate.History().size();

            c.act(rig);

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
                QVERIFY2(last.source == c.lastSource && last.verdict.allowed == c.refusal.isEmpty(),
                         qPrintable(QStringLiteral("%1: %2 %3 %4")
                                        .arg(QString::fromLatin1(c.name), SourceName(last.source),
                                             last.text, last.verdict.text)));
            }
        }
    }

    // All off from anywhere ends the Timer page's schedules, so none of them
    // switches its channel on again at its next phase.
    void allOffEndsTheSchedules() {
        PagesRig rig;
        QVERIFY(rig.Prepare());
        rig.StartSchedule(0);
        rig.StartSchedule(5);
        rig.Flush();
        rig.gate.AllOff(CommandSource::Manual, QStringLiteral("test"));
        QVERIFY(!rig.timer.IsScheduleActive(0) && !rig.timer.IsScheduleActive(5));
        QCOMPARE(rig.gate.OwnerOf(Output::Ch1), CommandSource::Manual);
        rig.timer.m_clock = [] { return qint64(60000); };
        rig.timer.Tick();
        const QStringList wire = rig.Flush();
        QVERIFY2(
            !wire.contains(QStringLiteral("P1V250")) && !wire.contains(QStringLiteral("P6V250")),
            qPrintable(wire.join(' ')));
        QVERIFY(!rig.sim.IsChannelRunning(0) && !rig.sim.IsChannelRunning(5));
    }
};

QTEST_MAIN(TestPageCommands)
#include "tst_page_commands.moc"
