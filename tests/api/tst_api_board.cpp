// The interface's view of the board follows every sender: what the window, a
// schedule or the regulation page set through the gate shows in the state a
// script reads, and a refused command changes nothing.
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "SimBoard.h"
#include "api/ApiBoard.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"
#include "settings/VirtualClock.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

using Op = BoardCommand::Op;

// One sender's command and the test of the state that must turn from false to true with it. The
// lambdas capture nothing, so they fit in a plain function pointer.
struct Case {
    const char* what;
    CommandSource source;
    BoardCommand command;
    bool (*shows)(const ApiBoardState&);
};

}  // namespace

// Most tests here put a simulated board, an Instrument core and the ApiBoard view together, send
// through the core's gate or link, and read the result back through the view. Each test builds its
// own set, so no board state passes from one to the next.
class TestApiBoard : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Both folders are members, so they last through all the tests and are deleted with the test
    // object.
    QTemporaryDir m_runtime;

private slots:
    // Qt Test runs this once before the first test, so the environment is set apart before any
    // Instrument is made.
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // Sends straight through the core's gate, past the view, and expects the view to follow.
    void otherSendersChangesShowInTheState() {
        SimOptions options;
        options.drivers = QStringLiteral("4AT");
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument core;
        ApiBoard view(core);

        QVERIFY(ConnectTo(core));

        // The cases run in this order on one board and their effects stay: the valve opened here
        // is the one the refusal below must leave open.
        const Case cases[] = {
            {"window: shape",
             CommandSource::Manual,
             {Op::SetShape, 0, 2, SensorKind::None},
             [](const ApiBoardState& s) { return s.shape[0] == 2; }},
            {"window: valve 1 open",
             CommandSource::Manual,
             {Op::OpenValve, 1, 0, SensorKind::None},
             [](const ApiBoardState& s) { return s.valveOpen[0]; }},
            {"window: fluid",
             CommandSource::Manual,
             {Op::SetFluid, 0, 1, SensorKind::None},
             [](const ApiBoardState& s) { return s.fluid == 1; }},
            {"regulation page: target",
             CommandSource::Regulation,
             {Op::SetRegulationTarget, 0, 40, SensorKind::None},
             [](const ApiBoardState& s) { return s.regulationTarget == 40; }},
            {"regulation page: start",
             CommandSource::Regulation,
             {Op::StartRegulation, 0, 0, SensorKind::None},
             [](const ApiBoardState& s) { return s.regulationRunning; }},
        };
        // The regulation page drives the regulation once it has taken it.
        QVERIFY(core.Gate().TakeOutput(Output::Regulation, CommandSource::Regulation));
        for (const Case& c : cases) {
            // Must not hold yet, or the check after the command would pass without the command
            // having done anything.
            QVERIFY2(!c.shows(view.State()), c.what);
            const Verdict verdict = core.Gate().Submit(c.command, c.source);
            // The gate's own text goes into the message, so a refusal shows its reason beside the
            // case's name.
            QVERIFY2(verdict.allowed,
                     qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + verdict.text));
            QVERIFY2(c.shows(view.State()), c.what);
        }

        // Refused (a protocol owns the valve): the state keeps what the board has.
        QVERIFY(core.Gate().TakeOutput(Output::Valve1, CommandSource::Protocol));
        // Valve 1 now belongs to the protocol, so the same sender that opened it above may no
        // longer close it.
        const Verdict refused =
            core.Gate().Submit({Op::CloseValve, 1, 0, SensorKind::None}, CommandSource::Manual);
        QVERIFY(!refused.allowed);
        // Still open from the second case: had the view taken over the command before the verdict,
        // it would read closed.
        QVERIFY(view.State().valveOpen[0]);

        // All off from the window: the regulation stopped, the valves safe (closed).
        core.Gate().ReleaseOutput(Output::Valve1, CommandSource::Protocol);
        core.Gate().AllOff(CommandSource::Manual, QStringLiteral("test"));
        // Regulation and valve were both on until here, so these two checks see a real change.
        QVERIFY(!view.State().regulationRunning);
        QVERIFY(!view.State().valveOpen[0]);
    }

    // Drives the age of the port list with a virtual clock, so the test waits for no real time to
    // pass. Boards appear one after another while the list is, in turn, fresh, too old, and asked
    // for by connect.
    void portListIsKeptAWhileConnectLooksAgain() {
        SimOptions options;
        CSimBoard first(options);
        QVERIFY(first.Start());
        Instrument core;
        ApiBoard view(core);
        VirtualClock clock;
        clock.AdvanceTo(std::chrono::seconds(5));
        // Set before the first ListPorts, so the age of the list is counted on this clock from the
        // start.
        view.SetClock(&clock);
        QVERIFY(view.ListPorts().contains(u"SIM1"));

        // Scripts that poll get the list of a moment ago, not a walk of the devices each time.
        options.portName = QStringLiteral("SIM2");
        // The options are changed and used again, and each simulated board adds one more port to
        // the system while the earlier ones stay.
        CSimBoard second(options);
        QVERIFY(second.Start());
        // The clock has not moved since the first call, so the list from before SIM2 must come
        // back.
        QVERIFY(!view.ListPorts().contains(u"SIM2"));
        // Exactly the maximum age is enough: the limit itself already counts as too old.
        clock.AdvanceBy(std::chrono::nanoseconds(ApiPortList::kMaxAgeNs));
        QVERIFY(view.ListPorts().contains(u"SIM2"));

        // A board plugged in just now: connect looks again.
        options.portName = QStringLiteral("SIM3");
        CSimBoard third(options);
        QVERIFY(third.Start());
        // Connect may look again sooner than a poll would, but only once this much time has gone
        // by since the last look.
        clock.AdvanceBy(std::chrono::nanoseconds(ApiPortList::kRecheckNs));
        // Stays empty until the callback runs, which tells "no answer yet" apart from a refusal.
        std::optional<Verdict> result;
        view.Connect(QStringLiteral("SIM3"), [&result](const Verdict& v) { result = v; });
        // Keeps the event loop running while it waits, which a connect to a found port needs in
        // order to finish.
        QTRY_VERIFY(result.has_value());
        QVERIFY2(result->allowed, qPrintable(result->text));
        QVERIFY(view.ListPorts().contains(u"SIM3"));
        // A name that is nowhere stays refused.
        result.reset();
        // Time moves once more so that this connect, too, may look for the port before it refuses.
        clock.AdvanceBy(std::chrono::nanoseconds(ApiPortList::kRecheckNs));
        view.Connect(QStringLiteral("SIM9"), [&result](const Verdict& v) { result = v; });
        // Checked without running the event loop: an unknown port is refused before Connect
        // returns.
        QVERIFY(result.has_value());
        QCOMPARE(result->reason, Verdict::Reason::BadArgument);
        // The link is closed and waited for while the simulated boards and the core still exist.
        core.Link().Disconnect();
        core.Link().WaitIdle();
    }

    // Each row gives a protocol, the circumstances and the expected answer. The reason is an int
    // so that -1, which is no refusal reason, can mean allowed.
    void protocolsAreReadOffTheEventLoop_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QJsonObject>("protocol");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("allOffMeanwhile");  // All off while it is read
        QTest::addColumn<bool>("later");            // answered after RunProtocol returned
        QTest::addColumn<int>("reason");            // -1: allowed
        // Wraps a single step into a complete protocol, so a row differs from its neighbours only
        // in that step.
        const auto steps = [](const QJsonObject& step) {
            return QJsonObject{{"name", "p"}, {"steps", QJsonArray{step}}};
        };
        const QJsonObject note = steps({{"step", "note"}, {"text", "hi"}});
        QTest::newRow("runs") << QString() << note << true << false << true << -1;
        QTest::newRow("ask refused") << QString() << steps({{"step", "ask"}, {"text", "ok?"}})
                                     << true << false << true << int(Verdict::Reason::BadArgument);
        // Here "steps" is there but is a number, not an array.
        QTest::newRow("not a protocol") << QString() << QJsonObject{{"steps", 5}} << true << false
                                        << true << int(Verdict::Reason::BadArgument);
        QTest::newRow("no such file") << QStringLiteral("nothere.pvp") << QJsonObject{} << true
                                      << false << true << int(Verdict::Reason::BadArgument);
        // Without a board the refusal needs no reading, so this is the one row answered inside the
        // call.
        QTest::newRow("no board") << QString() << note << false << false << false
                                  << int(Verdict::Reason::NoBoard);
        QTest::newRow("all off meanwhile")
            << QString() << note << true << true << true << int(Verdict::Reason::None);
    }
    void protocolsAreReadOffTheEventLoop() {
        QFETCH(QString, file);
        QFETCH(QJsonObject, protocol);
        QFETCH(bool, connected);
        QFETCH(bool, allOffMeanwhile);
        QFETCH(bool, later);
        QFETCH(int, reason);
        // Started for the row without a board as well: what that row lacks is the connection, not
        // the device.
        CSimBoard sim;
        QVERIFY(sim.Start());
        Instrument core;
        ApiBoard view(core);
        QTemporaryDir folder;
        // The folder is new and empty, so a file name given by a row cannot be found in it.
        view.SetProtocolFolder(folder.path());
        if (connected)
            QVERIFY(ConnectTo(core));
        std::optional<Verdict> result;
        view.RunProtocol(file, protocol, [&result](const Verdict& v) { result = v; });
        // Must stand directly after the call: the event loop has not run since, so an answer
        // already here was given inside RunProtocol.
        QCOMPARE(!result.has_value(), later);
        // Falls between the start of the reading and the delivery of its result, which must then
        // not start the protocol.
        if (allOffMeanwhile)
            core.Gate().AllOff(CommandSource::Manual, QStringLiteral("test"));
        QTRY_VERIFY(result.has_value());
        // A reason of -1 expects allowed; 0 or more expects a refusal with that reason.
        QCOMPARE(result->allowed, reason < 0);
        if (reason >= 0) {
            QCOMPARE(int(result->reason), reason);
            QVERIFY(!result->text.isEmpty());
        }
        // Not started and stopped again, but never started: even the protocol's name is still
        // empty.
        if (allOffMeanwhile)
            QVERIFY(!view.State().protocolName.size() && view.State().protocolState == u"idle");
        core.Link().Disconnect();
        core.Link().WaitIdle();
    }

    // Whoever connects (a script, the window, a return), scripts hear of it once.
    void everyConnectIsAnnounced() {
        CSimBoard sim;
        QVERIFY(sim.Start());
        Instrument core;
        ApiBoard view(core);
        // Set up before the connect, so that no event is missed.
        QSignalSpy events(&view, &IApiBoard::EventOccurred);
        QVERIFY(ConnectTo(core));
        // Gives events that were queued during the connect their chance to arrive, a second
        // "connected" among them.
        QCoreApplication::processEvents();
        QStringList names;
        // The names are kept in the order of the events, so an index in this list also fits the
        // spy.
        for (const QList<QVariant>& event : std::as_const(events))
            names << event.at(0).toString();
        // Exactly one: none would leave scripts unaware, two would look like a reconnect.
        QCOMPARE(names.count(QStringLiteral("connected")), 1);
        const int at = static_cast<int>(names.indexOf(QStringLiteral("connected")));
        QCOMPARE(events.at(at).at(1).toJsonObject().value("port").toString(), core.Link().portName);
        core.Link().Disconnect();
        core.Link().WaitIdle();
    }

    // A lost board runs what nobody knows: a script must not read its
    // channels or its regulation as on.
    void lostBoardReadsAsOff() {
        // Switches on channels, regulation and a valve and sets a frequency, then pulls the plug
        // and reads all of them again.
        SimOptions options;
        options.drivers = QStringLiteral("4AT");
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument core;
        ApiBoard view(core);
        QVERIFY(ConnectTo(core));
        QVERIFY(core.Gate().TakeOutput(Output::Regulation, CommandSource::Regulation));
        for (const BoardCommand& command :
             {BoardCommand{Op::ChannelOn, 0, 0, SensorKind::None},
              BoardCommand{Op::ChannelOn, 5, 0, SensorKind::None},
              BoardCommand{Op::StartRegulation, 0, 0, SensorKind::None}}) {
            // The regulation was taken by the regulation page above, so its start has to come from
            // that owner; the channels are free and take the manual sender.
            const CommandSource source = command.op == Op::StartRegulation
                                             ? CommandSource::Regulation
                                             : CommandSource::Manual;
            QVERIFY(core.Gate().Submit(command, source).allowed);
        }
        // These checks before the loss give those after it their meaning: a state that never
        // showed the channels on would pass them too.
        QVERIFY(view.State().channelOn[0] && view.State().channelOn[5]);
        QVERIFY(view.State().regulationRunning);
        QVERIFY(core.Gate()
                    .Submit({Op::SetFrequency, 2, 120, SensorKind::None}, CommandSource::Manual)
                    .allowed);
        QVERIFY(core.Gate()
                    .Submit({Op::OpenValve, 1, 0, SensorKind::None}, CommandSource::Manual)
                    .allowed);
        QCOMPARE(view.State().frequency[2], 120);
        QVERIFY(view.State().valveOpen[0]);

        sim.Unplug();
        // The loss is noticed while the core is being ticked, not at the moment of Unplug, so the
        // test ticks until the link says so.
        QVERIFY(TickUntil(
            core, [&] { return !core.Link().IsConnected(); }, 3000));
        // One copy for all the checks below, so they describe the same moment.
        const ApiBoardState state = view.State();
        QVERIFY(!state.connected);
        // Goes over all channels, not just the two switched on; index 5 is named CH6 in the
        // message.
        for (int c = 0; c < kChannelCount; ++c)
            QVERIFY2(!state.channelOn[c], qPrintable(QStringLiteral("CH%1").arg(c + 1)));
        QVERIFY(!state.regulationRunning);
        // Nothing the lost board was told is known: a value reads as what a
        // switch-on would send, a valve as closed.
        QCOMPARE(state.frequency[2], CommandGate::kFirstFrequency);
        QVERIFY(!state.valveOpen[0]);
    }

    // calibrate measures the curve, answers with its points and residuals
    // and keeps it for the board, the channel and the fluid.
    void calibrateAnswersWithTheCurveAndKeepsIt_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("saved") << true;
        QTest::newRow("not saved") << false;
    }
    // Runs a real calibration against the simulated pump, compares each point with the pump's own
    // formula and then looks in the store. Both rows measure alike; only what is kept differs.
    void calibrateAnswersWithTheCurveAndKeepsIt() {
        QFETCH(bool, save);
        SimOptions options;
        options.drivers = QStringLiteral("4AT");
        options.unpaced = true;
        // A value every 20 ms puts about 15 of them into the 300 ms settling window set below.
        options.streamPeriodMs = 20;
        options.tauMs = 40;
        options.flowLine = {5};
        options.pressureLine = {};
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument core;
        ApiBoard view(core);
        QVERIFY(ConnectTo(core));
        const QString identity = core.BoardIdentity();
        QCOMPARE(identity, sim.LinkPath());  // no USB adapter behind a pty
        // Clears what an earlier row or run may have stored under this key, or the "not saved"
        // case could find an old curve.
        CalibrationStore::Remove(identity, 4, 1);
        QVERIFY(core.Gate()
                    .Submit({Op::StreamOn, 0, 0, SensorKind::LiquidFlow}, CommandSource::Manual)
                    .allowed);
        // The fluid is part of the key the curve is stored under, so it is set before the run: 1
        // here and 1 in the Load below.
        QVERIFY(core.Gate().Submit({Op::SetFluid, 0, 1}, CommandSource::Manual).allowed);
        // The flow stream must really be on before the calibration starts, and that takes some
        // ticks after the command was accepted.
        QVERIFY(TickUntil(
            core, [&] { return core.Link().IsStreamOn(SensorKind::LiquidFlow); }, 3000));

        CalibrationPlan plan;
        // Counted from 0, as in the store and the pump formula; the answer says 5.
        plan.channel = 4;
        plan.points = 4;
        plan.minAmplitude = 60;
        plan.maxAmplitude = 240;
        plan.settleWindowMs = 300;
        plan.settleTimeoutMs = 5000;
        // Filled through references by the callback, so both must live until the wait below is
        // over.
        std::optional<Verdict> answer;
        QJsonObject result;
        view.Calibrate(plan, save, [&](const Verdict& v, const QJsonObject& r) {
            answer = v;
            result = r;
        });
        // A second run while this one goes is refused at once.
        std::optional<Verdict> second;
        // Asked for before any tick, while the first run cannot have finished yet.
        view.Calibrate(plan, save, [&](const Verdict& v, const QJsonObject&) { second = v; });
        // The refusal must be there at once, as nothing has run the event loop in between.
        QVERIFY(second && !second->allowed);
        QVERIFY2(second->text.contains(QStringLiteral("running")), qPrintable(second->text));

        QVERIFY(TickUntil(
            core, [&] { return answer.has_value(); }, 30000));
        QVERIFY2(answer->allowed, qPrintable(answer->text));
        QCOMPARE(result.value(u"channel").toInt(), 5);
        QCOMPARE(result.value(u"fluid").toString(), QStringLiteral("ipa"));
        // The plan leaves the frequency alone, so the answer shows the one that was used.
        QCOMPARE(result.value(u"frequency").toInt(), CommandGate::kFirstFrequency);
        QCOMPARE(result.value(u"saved").toBool(), save);
        const QJsonArray points = result.value(u"points").toArray();
        QCOMPARE(points.size(), 4);
        for (const QJsonValue& p : points) {
            const double a = p[u"amplitude"].toDouble();
            // The formula gives the flow in a unit 1000 times larger than the answer's, hence the
            // factor.
            const double expected = 1000.0 * CSimBoard::PumpFlow(4, int(a), 100, 1, 0);
            // Allows 2 percent either way: an expected flow of 500 passes from just above 490 to
            // just below 510.
            QVERIFY(std::abs(p[u"flow"].toDouble() - expected) < 0.02 * expected);
            // No point may lie farther from the fitted curve than the band the answer itself
            // reports.
            QVERIFY(std::abs(p[u"residual"].toDouble()) <= result.value(u"band").toDouble());
        }
        const auto kept = CalibrationStore::Load(identity, 4, 1);
        // Checks both ways: a curve is found when saving was asked for and none when it was not.
        QCOMPARE(kept.has_value(), save);
        if (save)
            QCOMPARE(kept->curve.MaxFlow(), result.value(u"maxFlow").toDouble());
        QVERIFY(!CalibrationStore::Load(identity, 4, 0));  // water has none
    }

    // No board is started and the plan is left at its defaults: the missing connection alone must
    // bring the refusal, inside the call and with a hint to connect.
    void calibrateWithoutABoardSaysWhatToDo() {
        Instrument core;
        ApiBoard view(core);
        std::optional<Verdict> answer;
        view.Calibrate({}, true, [&](const Verdict& v, const QJsonObject&) { answer = v; });
        QVERIFY(answer && !answer->allowed);
        QVERIFY2(answer->text.contains(QStringLiteral("connect")), qPrintable(answer->text));
    }
};

// Makes a QCoreApplication without a GUI, which gives these tests an event loop and lets them run
// without a display.
QTEST_GUILESS_MAIN(TestApiBoard)
#include "tst_api_board.moc"
