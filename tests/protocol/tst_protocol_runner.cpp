// The runner on a virtual clock against a gate that records what would reach
// the wire: timing of steps, ownership, hold/skip/abort and the all-off paths.
#include <QSignalSpy>
#include <QTest>

#include <QTemporaryDir>

#include "core/CommandGate.h"
#include "core/DeviceLinkCommands.h"
#include "link/DeviceLink.h"
#include "link/FakeSerialPort.h"
#include "link/LinkAwait.h"
#include "protocol/ProtocolFakes.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"
#include "protocol/StreamQuantityReader.h"
#include "settings/SteadyClock.h"

using namespace std::chrono_literals;

using Op = BoardCommand::Op;
using Outcome = ProtocolRunner::Outcome;

namespace {

// Wraps a bare JSON array of steps in the envelope the loader expects, so a test spells out just
// its steps. A fixture that does not load stops the whole test program through qFatal: without a
// protocol there is nothing to dereference and return.
Protocol Parse(const char* steps) {
    // The closing brace is added after the caller's text, so steps has to be a complete array,
    // brackets included.
    const QByteArray json = QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": 1,
        "steps": )") + steps +
                            '}';
    ProtocolFile::LoadResult result = ProtocolFile::Parse(json);
    if (!result.protocol)
        qFatal("fixture does not load: %s", qPrintable(result.error));
    return *result.protocol;
}

// One run on one board under virtual time. The order of the members matters: the gate takes the
// clock, the runner takes the gate, the clock, the reader and the prompt, and the spies take the
// runner. Destruction goes the other way, so the runner is gone before the things it points to.
struct Rig {
    VirtualClock clock;
    FakeRunnerGate gate{clock};
    FakeReader reader;
    FakePrompt prompt;
    ProtocolRunner runner{gate, clock, &reader, &prompt};
    // The spies are attached before a test can call Start, so signals emitted from within Start
    // are recorded too.
    QSignalSpy finished{&runner, &ProtocolRunner::finished};
    QSignalSpy steps{&runner, &ProtocolRunner::stepStarted};

    // Prints the runner's reason on a refusal, because a QVERIFY around this call would show no
    // more than that it returned false.
    bool Start(const char* stepsJson, ProtocolContext context = FullContext()) {
        QString error;
        const bool ok = runner.Start(Parse(stepsJson), context, &error);
        if (!ok)
            qWarning("refused: %s", qPrintable(error));
        return ok;
    }
    // Reads the newest finished signal, whose arguments are the outcome and then the reason. The
    // run must have ended: last() on an empty spy is not valid.
    Outcome LastOutcome() const { return finished.last().at(0).value<Outcome>(); }
    QString LastReason() const { return finished.last().at(1).toString(); }
};

// A run on its own board that names three others: left, right and spare.
struct BoardsRig {
    VirtualClock clock;
    FakeRunnerGate gate{clock};
    FakeReader reader;
    // The entries are held by reference from here on, so the addresses that Add hands out have to
    // stay good while further boards are added.
    FakeBoards boards{clock};
    FakeBoards::Entry& left = boards.Add(QStringLiteral("left"));
    FakeBoards::Entry& right = boards.Add(QStringLiteral("right"));
    FakeBoards::Entry& spare = boards.Add(QStringLiteral("spare"));
    // The prompt is null here, so fixtures for this rig carry no ask step.
    ProtocolRunner runner{gate, clock, &reader, nullptr};
    QSignalSpy finished{&runner, &ProtocolRunner::finished};

    // Differs from the plain rig in putting the boards into the context, through which a step's
    // "board" name can be resolved. The error pointer is handed on as it is and may be null.
    bool Start(const char* stepsJson, QString* error = nullptr) {
        ProtocolContext context = FullContext();
        context.boards = &boards;
        return runner.Start(Parse(stepsJson), context, error);
    }
    // The order own, left, right, spare is relied on by the allOffs column of the table further
    // down, which is matched to this list by index.
    QList<FakeRunnerGate*> Gates() { return {&gate, &left.gate, &right.gate, &spare.gate}; }
    Outcome LastOutcome() const { return finished.last().at(0).value<Outcome>(); }
    QString LastReason() const { return finished.last().at(1).toString(); }
};

}  // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table whose rows the slot of the same name is then run with.
class ProtocolRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void rampSendsMonotonicValuesOnTheGrid();
    void lateWakesDoNotDrift();
    void loopSwitchesAtPlannedTimes();
    void waitUntilTimeout_data();
    void waitUntilTimeout();
    void waitUntilHoldsForItsTime();
    void waitingPublishesValueAndTimeLeft();
    void holdKeepsRemainingTime();
    void skipEndsStepNow();
    void askWaitsForTheUser();
    void repeatUntilCondition();
    void outputsTakenAndReleased();
    void outputInUseRefusesStart();
    void refusedCommandStopsRun();
    void allOffSignalStopsRun();
    void allOffCallbackReplacesCommand();
    void streamReaderTellsFreshFromStale();
    void waitsWhileTheLinkHasNoRoom();
    void slowBoardGetsEveryCommandAndTheSwitchOff();
    void dropForAnotherSenderEndsTheRunWithAllOff();
    void allOffDuringARunGoesOutOnce();
    void stepsDriveAndReadTheirOwnBoards();
    void anEndOnAnyBoardItUsesEndsTheRun_data();
    void anEndOnAnyBoardItUsesEndsTheRun();
    void outputsHeldOnANamedBoardRefuseTheStart_data();
    void outputsHeldOnANamedBoardRefuseTheStart();
    void waitsForRoomOnEveryBoardItDrives();
};

void ProtocolRunnerTest::rampSendsMonotonicValuesOnTheGrid() {
    // The ramp covers 100 to 200 in 10 s at a period of 0.1 s, so the value rises by 1 per
    // command: 100 at 0 ms from the set, 101 at 100 ms, and so on up to 200 at 10000 ms.
    Rig rig;
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "frequency": 100},
        {"step": "ramp", "of": "frequency", "channel": "CH1", "to": 200, "duration": 10,
         "period": 0.1}])"));
    // Twice the planned length, so that the run has ended by itself and anything sent after the
    // ramp would be in the list as well.
    rig.clock.AdvanceTo(20000ms);
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);

    const QList<FakeRunnerGate::Sent> sent = rig.gate.Of(Op::SetFrequency);
    // The set, then one value every 100 ms (the start value is not sent twice).
    QVERIFY2(sent.size() >= 99 && sent.size() <= 102, qPrintable(QString::number(sent.size())));
    // Starts at 1 because each entry is compared with the one before. Equal neighbours are
    // accepted: the ramp may repeat a value but not step back.
    for (int i = 1; i < sent.size(); ++i) {
        QVERIFY(sent[i].command.value >= sent[i - 1].command.value);
        QVERIFY(sent[i].atMs >= sent[i - 1].atMs);
        QCOMPARE(sent[i].atMs % 100, 0);
        QCOMPARE(sent[i].command.index, 0);  // CH1's frequency group
    }
    QCOMPARE(sent.last().command.value, 200);
    // The target has to arrive exactly at the end of the duration, not one period early or late.
    QCOMPARE(sent.last().atMs, 10000);
    QCOMPARE(sent[50].command.value, 150);  // halfway at 5 s
    QCOMPARE(sent[50].atMs, 5000);
    // std::as_const keeps the range-for from detaching the Qt container, that is, from copying it
    // just to read it.
    for (CommandSource source : std::as_const(rig.gate.sources))
        QCOMPARE(source, CommandSource::Protocol);
}

void ProtocolRunnerTest::lateWakesDoNotDrift() {
    Rig rig;
    // Every wake comes 30 ms late; 50 one-second waits must still end at 50 s.
    rig.clock.SetLateness(30ms);
    QVERIFY(rig.Start(R"([
        {"step": "repeat", "count": 50, "steps": [{"step": "wait", "duration": 1}]},
        {"step": "set", "channel": "CH2", "on": true}])"));
    rig.clock.AdvanceTo(60000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    const QList<FakeRunnerGate::Sent> on = rig.gate.Of(Op::ChannelOn);
    QCOMPARE(on.size(), 1);
    // The 50 waits are planned to end at 50000 ms, and the last wake adds its 30 ms once. Had each
    // wait been counted from the late wake before it, the delays would add up to 50 x 1030 = 51500
    // ms.
    QCOMPARE(on[0].atMs, 50030);
    // The planned starts stay on the whole seconds, each actual start 30 ms after.
    for (const QList<QVariant>& args : std::as_const(rig.steps)) {
        // The signal carries the planned start and the actual start, both in ms, as its second and
        // third arguments. The plan is kept apart from the real time so that lateness does not
        // feed into the next step.
        const qint64 planned = args.at(1).toLongLong();
        const qint64 actual = args.at(2).toLongLong();
        QCOMPARE(planned % 1000, 0);
        QVERIFY(actual - planned >= 0 && actual - planned <= 30);
    }
}

void ProtocolRunnerTest::loopSwitchesAtPlannedTimes() {
    Rig rig;
    // One pass lasts 2 + 1 = 3 s, so the three passes start at 0, 3000 and 6000 ms and the run
    // ends at 9000 ms.
    QVERIFY(rig.Start(R"([
        {"step": "repeat", "count": 3, "steps": [
            {"step": "set", "channel": "CH2", "on": true},
            {"step": "wait", "duration": 2},
            {"step": "set", "channel": "CH2", "on": false},
            {"step": "wait", "duration": 1}]}])"));
    rig.clock.AdvanceTo(1000ms);
    // A path gives the index at each level, from zero: {0, 1} is the second step inside the first
    // top-level step. At 1000 ms that is the 2 s wait, with the switch-off next.
    QCOMPARE(rig.runner.CurrentStep(), (StepPath{0, 1}));
    QCOMPARE(rig.runner.NextStep(), (StepPath{0, 2}));
    // Starts out false, so the check below proves that RemainingMs set it. The figure is exact
    // because the repeat has a fixed count: 9000 planned less 1000 gone is 8000 ms.
    bool exact = false;
    QCOMPARE(rig.runner.RemainingMs(&exact), 8000);
    QVERIFY(exact);
    rig.clock.AdvanceTo(20000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);

    QList<qint64> switches;
    for (const FakeRunnerGate::Sent& s : std::as_const(rig.gate.sent)) {
        QVERIFY(s.command.op == Op::ChannelOn || s.command.op == Op::ChannelOff);
        // Channels are numbered from zero in a command, so CH2 is index 1.
        QCOMPARE(s.command.index, 1);
        // The number of switches collected so far tells which one is due: an even count means on,
        // an odd count off.
        QCOMPARE(s.command.op, switches.size() % 2 == 0 ? Op::ChannelOn : Op::ChannelOff);
        switches.append(s.atMs);
    }
    // Each pass switches on at its start and off 2 s later. The last wait ends at 9000 ms without
    // a command, so 8000 is the final entry.
    QCOMPARE(switches, (QList<qint64>{0, 2000, 3000, 5000, 6000, 8000}));
}

// Both ways of failing to reach the threshold are tried with abort: a fresh value that is too low,
// and a high one that is stale. The third row shows that a timeout need not end the run.
void ProtocolRunnerTest::waitUntilTimeout_data() {
    QTest::addColumn<QString>("onTimeout");
    QTest::addColumn<bool>("fresh");
    QTest::newRow("abort, value low") << "abort" << true;
    QTest::newRow("abort, no fresh value") << "abort" << false;
    QTest::newRow("go on") << "goOn" << true;
}

void ProtocolRunnerTest::waitUntilTimeout() {
    QFETCH(QString, onTimeout);
    QFETCH(bool, fresh);
    Rig rig;
    // A stale value above the threshold must not count as reached.
    rig.reader.values[SensorKind::LiquidFlow] = {fresh ? 5.0 : 500.0, fresh};
    // The text is kept in a named byte array because Start takes a plain pointer into it.
    const QByteArray steps = QStringLiteral(R"([
        {"step": "set", "channel": "CH1", "amplitude": 100, "on": true},
        {"step": "waitUntil", "quantity": "flow", "above": 100, "timeout": 30,
         "onTimeout": "%1"},
        {"step": "set", "channel": "CH1", "on": false}])")
                                 .arg(onTimeout)
                                 .toUtf8();
    QVERIFY(rig.Start(steps.constData()));
    // One millisecond short of the timeout the run must still be waiting, so a timeout that comes
    // early is caught as well as one that comes late.
    rig.clock.AdvanceTo(29999ms);
    QCOMPARE(rig.finished.size(), 0);
    rig.clock.AdvanceTo(40000ms);
    QCOMPARE(rig.finished.size(), 1);
    if (onTimeout == QLatin1String("abort")) {
        QCOMPARE(rig.LastOutcome(), Outcome::Aborted);
        // Steps are counted from one in the reason, unlike in a StepPath, so the second step of
        // the fixture reads "step 2".
        QVERIFY2(rig.LastReason().contains(QLatin1String("step 2 (waitUntil)")),
                 qPrintable(rig.LastReason()));
        // The abort sends its all-off at the moment of the timeout, 30000 ms, and the third step
        // is not reached: CH1 goes off through the all-off, not through a switch-off of its own.
        QCOMPARE(rig.gate.sent.last().command.op, Op::AllOff);
        QCOMPARE(rig.gate.sent.last().atMs, 30000);
        QVERIFY(rig.gate.Of(Op::ChannelOff).isEmpty());
    } else {
        QCOMPARE(rig.LastOutcome(), Outcome::Completed);
        QCOMPARE(rig.gate.Of(Op::ChannelOff).size(), 1);
        QCOMPARE(rig.gate.Of(Op::ChannelOff)[0].atMs, 30000);
        QVERIFY(rig.gate.Of(Op::AllOff).isEmpty());
    }
    // Both endings, completed and aborted, have to give the outputs back.
    QVERIFY(rig.gate.owners.empty());
}

// What a waiting wait until shows: the awaited value, how long it has held,
// the time left; nothing outside such a step.
void ProtocolRunnerTest::waitingPublishesValueAndTimeLeft() {
    Rig rig;
    QVERIFY(rig.Start(R"([
        {"step": "wait", "duration": 1},
        {"step": "waitUntil", "quantity": "pressure", "above": 300, "hold": 10, "timeout": 60},
        {"step": "wait", "duration": 1}])"));
    // The run is in the plain wait at this point, which has no awaited value to show.
    QVERIFY(!rig.runner.CurrentWait());
    rig.clock.AdvanceTo(3000ms);  // 2 s into the wait, nothing streamed
    std::optional<ProtocolRunner::Waiting> waiting = rig.runner.CurrentWait();
    QVERIFY(waiting);
    QVERIFY(!waiting->value);
    // The wait until began at 1000 ms and may last 60 s, so it would time out at 61000 ms; at 3000
    // ms that leaves 58000, and at 7000 ms below 54000.
    QCOMPARE(waiting->timeLeftMs, 58000);
    QCOMPARE(ProtocolRunner::DescribeWait(*waiting),
             QStringLiteral("Waiting for pressure above 300 mbar for 10 s: now no value (not "
                            "streamed), held 0 s, 58 s left"));
    // Set between two advances, so the runner finds the value at its next look and not at 3000 ms
    // itself.
    rig.reader.values[SensorKind::Pressure] = {310.25, true};
    rig.clock.AdvanceTo(7000ms);
    waiting = rig.runner.CurrentWait();
    QVERIFY(waiting);
    QCOMPARE(waiting->value, 310.25);
    // The range allows for one look of up to 100 ms between the value appearing at 3000 ms and the
    // runner seeing it. Held time counts from the look, not from the change.
    QVERIFY2(waiting->heldMs >= 3900 && waiting->heldMs <= 4000,
             qPrintable(QString::number(waiting->heldMs)));
    QCOMPARE(waiting->timeLeftMs, 54000);
    // The hold is complete by about 13000 to 13100 ms, and the last wait then runs for 1 s. At
    // 13500 ms the run is therefore past the wait until but not yet finished.
    rig.clock.AdvanceTo(13500ms);  // held 10 s: on to the last wait
    QVERIFY(!rig.runner.CurrentWait());
    QCOMPARE(rig.finished.size(), 0);
}

void ProtocolRunnerTest::waitUntilHoldsForItsTime() {
    Rig rig;
    // Begins outside the band, so the hold cannot start with the step.
    rig.reader.values[SensorKind::Pressure] = {10, true};
    QVERIFY(rig.Start(R"([
        {"step": "waitUntil", "quantity": "pressure", "between": [50, 60], "hold": 2,
         "timeout": 60},
        {"step": "set", "valve": 1, "open": true}])"));
    // The value enters the band at 3000 ms and leaves it at 4000, about 1 s of the 2 s needed. If
    // that time were kept, the valve would open too early.
    rig.clock.AdvanceTo(3000ms);
    rig.reader.values[SensorKind::Pressure] = {55, true};
    rig.clock.AdvanceTo(4000ms);
    rig.reader.values[SensorKind::Pressure] = {70, true};  // a dip out of the band restarts
    rig.clock.AdvanceTo(4450ms);
    rig.reader.values[SensorKind::Pressure] = {52, true};
    rig.clock.AdvanceTo(10000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    const QList<FakeRunnerGate::Sent> open = rig.gate.Of(Op::OpenValve);
    QCOMPARE(open.size(), 1);
    // A valve's index is its own number, 1 for valve 1, while channels count from zero.
    QCOMPARE(open[0].command.index, 1);
    // 52 appears at 4450 ms, between two looks. The look at 4500 ms is the first to see it, and 2
    // s of holding from there give 6500.
    QCOMPARE(open[0].atMs, 6500);
}

void ProtocolRunnerTest::holdKeepsRemainingTime() {
    Rig rig;
    QSignalSpy held(&rig.runner, &ProtocolRunner::heldChanged);
    QVERIFY(rig.Start(R"([
        {"step": "wait", "duration": 10},
        {"step": "set", "channel": "CH3", "on": true}])"));
    rig.clock.AdvanceTo(4000ms);
    // Held 4 s into a 10 s wait, so 6 s are left. Both that figure and the elapsed time have to
    // stand still until Resume, however far the clock moves.
    rig.runner.Hold();
    QCOMPARE(rig.runner.GetState(), ProtocolRunner::State::Held);
    QCOMPARE(rig.runner.RemainingMs(), 6000);
    rig.clock.AdvanceTo(20000ms);
    QCOMPARE(rig.runner.RemainingMs(), 6000);
    QCOMPARE(rig.runner.ElapsedMs(), 4000);
    QVERIFY(rig.gate.sent.isEmpty());
    // Resumed at 20000 ms with 6000 left, so the switch-on is due at 26000 ms. The check at 25999
    // shows that the time spent held was not counted towards the wait.
    rig.runner.Resume();
    rig.clock.AdvanceTo(25999ms);
    QVERIFY(rig.gate.sent.isEmpty());
    rig.clock.AdvanceTo(30000ms);
    QCOMPARE(rig.gate.Of(Op::ChannelOn).size(), 1);
    QCOMPARE(rig.gate.Of(Op::ChannelOn)[0].atMs, 26000);
    // One signal for the hold and one for the resume.
    QCOMPARE(held.size(), 2);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
}

void ProtocolRunnerTest::skipEndsStepNow() {
    Rig rig;
    QVERIFY(rig.Start(R"([
        {"step": "wait", "duration": 100},
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "wait", "duration": 5},
        {"step": "set", "channel": "CH1", "on": false}])"));
    rig.clock.AdvanceTo(7000ms);
    rig.runner.Skip();
    // Well past 105000 ms, where the plan without a skip would have ended. A skip that failed
    // would thus show as a wrong time below, not as an index into an empty list.
    rig.clock.AdvanceTo(200000ms);
    QCOMPARE(rig.gate.Of(Op::ChannelOn)[0].atMs, 7000);
    // The plan goes on from the skip, not from the skipped step's planned end.
    QCOMPARE(rig.gate.Of(Op::ChannelOff)[0].atMs, 12000);
}

void ProtocolRunnerTest::askWaitsForTheUser() {
    // A new rig for each answer, so the refused question starts from an unused runner and gate.
    for (bool ok : {true, false}) {
        Rig rig;
        QVERIFY(rig.Start(R"([
            {"step": "set", "channel": "CH4", "on": true},
            {"step": "ask", "text": "Sample in place?"},
            {"step": "wait", "duration": 2},
            {"step": "set", "channel": "CH4", "on": false}])"));
        // A minute passes without an answer: the question has no time limit, and the run neither
        // goes on nor ends by itself.
        rig.clock.AdvanceTo(60000ms);
        QCOMPARE(rig.prompt.asked, QStringList{QStringLiteral("Sample in place?")});
        QCOMPARE(rig.finished.size(), 0);
        rig.prompt.Answer(ok);
        rig.clock.AdvanceTo(70000ms);
        QCOMPARE(rig.finished.size(), 1);
        if (ok) {
            QCOMPARE(rig.LastOutcome(), Outcome::Completed);
            // The plan continues from the answer at 60000 ms, so the 2 s wait puts the switch-off
            // at 62000. The minute spent on the question is not made up for.
            QCOMPARE(rig.gate.Of(Op::ChannelOff)[0].atMs, 62000);
        } else {
            // A no is treated as an abort, with all off, because CH4 was switched on before the
            // question.
            QCOMPARE(rig.LastOutcome(), Outcome::Aborted);
            QCOMPARE(rig.gate.sent.last().command.op, Op::AllOff);
        }
    }
    // Aborted while the question is open: the question goes away.
    Rig rig;
    // A failed QVERIFY returns from the test, so the question is known to have been asked before
    // Abort is called.
    QVERIFY(rig.Start(R"([{"step": "ask", "text": "Go?"}])"));
    rig.runner.Abort();
    QCOMPARE(rig.prompt.cancelled, 1);
}

void ProtocolRunnerTest::repeatUntilCondition() {
    Rig rig;
    rig.reader.values[SensorKind::Pressure] = {0, true};
    QVERIFY(rig.Start(R"([
        {"step": "repeat", "until": {"quantity": "pressure", "above": 100}, "steps": [
            {"step": "set", "channel": "CH1", "on": true},
            {"step": "wait", "duration": 1},
            {"step": "set", "channel": "CH1", "on": false}]}])"));
    // The value rises in the middle of the fourth pass. The condition is looked at between passes,
    // so that pass still runs to its switch-off.
    rig.clock.AdvanceTo(3500ms);
    rig.reader.values[SensorKind::Pressure] = {150, true};
    rig.clock.AdvanceTo(10000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    // Passes at 0, 1, 2, 3; the check after the fourth pass (at 4 s) ends it.
    QCOMPARE(rig.gate.Of(Op::ChannelOn).size(), 4);
    QCOMPARE(rig.gate.Of(Op::ChannelOff).last().atMs, 4000);

    // A pass without waits comes round every 100 ms instead of spinning.
    Rig quick;
    quick.reader.values[SensorKind::Pressure] = {0, true};
    QVERIFY(quick.Start(R"([{"step": "repeat", "until": {"quantity": "pressure", "above": 100},
        "steps": [{"step": "set", "channel": "CH1", "on": true}]}])"));
    quick.clock.AdvanceTo(950ms);
    // Passes at 0, 100, 200 and so on up to 900 ms make ten; the next would be at 1000, after the
    // clock has stopped at 950.
    QCOMPARE(quick.gate.Of(Op::ChannelOn).size(), 10);
    QCOMPARE(quick.gate.Of(Op::ChannelOn).last().atMs, 900);
    // The pressure stays at 0, so this repeat would not end by itself.
    quick.runner.Abort();
}

void ProtocolRunnerTest::outputsTakenAndReleased() {
    Rig rig;
    // Ownership is checked straight after Start, before the clock moves: the outputs of the whole
    // protocol are claimed up front, not one by one as the steps come.
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "frequency": 300},
        {"step": "set", "valve": 2, "open": true},
        {"step": "wait", "duration": 1}])"));
    // A frequency drives CH1 to CH4 together, so the run owns all four.
    for (Output o : {Output::Ch1, Output::Ch2, Output::Ch3, Output::Ch4, Output::Valve2})
        QCOMPARE(rig.gate.OwnerOf(o), CommandSource::Protocol);
    // Manual is also what an output without an owner reads as, so this shows that CH5 was left
    // alone.
    QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Manual);
    rig.clock.AdvanceTo(2000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    QVERIFY(rig.gate.owners.empty());
}

void ProtocolRunnerTest::outputInUseRefusesStart() {
    Rig rig;
    // CH2 comes second in the fixture. CH1 is free, so the refusal has to undo a claim that could
    // be made.
    rig.gate.owners[Output::Ch2] = CommandSource::Timer;
    QString error;
    // Calls the runner directly, because the helper of the rig keeps the error text to itself.
    QVERIFY(!rig.runner.Start(Parse(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "set", "channel": "CH2", "on": true}])"),
                              FullContext(), &error));
    QVERIFY2(error.contains(QLatin1String("CH2")) && error.contains(QLatin1String("Timer")),
             qPrintable(error));
    QVERIFY(rig.gate.sent.isEmpty());
    // The one entry left is the Timer's claim on CH2, which the refused start must not remove.
    QCOMPARE(rig.gate.owners.size(), std::size_t(1));  // CH1 given back
    QCOMPARE(rig.runner.GetState(), ProtocolRunner::State::Idle);
}

void ProtocolRunnerTest::refusedCommandStopsRun() {
    Rig rig;
    // Just the amplitude is refused, so the switch-on before it and the all-off after it both get
    // through the gate.
    rig.gate.refuseOp = Op::SetAmplitude;
    // The start succeeds: a refusal by the gate comes to light when the command is submitted, here
    // at 1 s, not when the protocol is checked.
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "wait", "duration": 1},
        {"step": "set", "channel": "CH1", "amplitude": 200},
        {"step": "set", "channel": "CH1", "on": false}])"));
    rig.clock.AdvanceTo(5000ms);
    QCOMPARE(rig.LastOutcome(), Outcome::Aborted);
    QVERIFY2(rig.LastReason().contains(QLatin1String("step 3 (set)")),
             qPrintable(rig.LastReason()));
    QCOMPARE(rig.gate.sent.last().command.op, Op::AllOff);
    // The fourth step must not run once the third was refused.
    QVERIFY(rig.gate.Of(Op::ChannelOff).isEmpty());
    QVERIFY(rig.gate.owners.empty());
}

void ProtocolRunnerTest::allOffSignalStopsRun() {
    Rig rig;
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH6", "on": true},
        {"step": "wait", "duration": 60},
        {"step": "set", "channel": "CH6", "on": false}])"));
    rig.clock.AdvanceTo(10000ms);
    // Taken before the all-off, so the comparisons below show that neither the stop itself nor the
    // later time adds a command.
    const int count = static_cast<int>(rig.gate.sent.size());
    rig.runner.OnAllOff(QStringLiteral("Pressure alarm"));
    QCOMPARE(rig.LastOutcome(), Outcome::AllOff);
    // The all-off that stopped it is the caller's: the run sends none of its own.
    QCOMPARE(rig.gate.sent.size(), count);
    // Past the 60 s at which the switch-off was planned. A wake left behind by the ended run would
    // send it here.
    rig.clock.AdvanceTo(100000ms);
    QCOMPARE(rig.gate.sent.size(), count);  // nothing after the end
    QVERIFY(!rig.clock.WakePending());
    QVERIFY(rig.gate.owners.empty());
}

void ProtocolRunnerTest::allOffCallbackReplacesCommand() {
    Rig rig;
    // Counts the calls, so a callback run twice fails the test as well as one that is left out.
    int calls = 0;
    rig.runner.SetAllOffAction([&] {
        // Runs while the run still owns its outputs.
        QCOMPARE(rig.gate.OwnerOf(Output::Ch1), CommandSource::Protocol);
        ++calls;
    });
    QVERIFY(rig.Start(R"([{"step": "set", "channel": "CH1", "on": true},
                          {"step": "wait", "duration": 5}])"));
    // A lost board ends the run by way of the same all-off action as other ends, but keeps its own
    // outcome. With the action set, no all-off goes to the gate.
    rig.runner.OnBoardLost();
    QCOMPARE(calls, 1);
    QCOMPARE(rig.LastOutcome(), Outcome::BoardLost);
    QVERIFY(rig.gate.Of(Op::AllOff).isEmpty());
}

void ProtocolRunnerTest::streamReaderTellsFreshFromStale() {
    VirtualClock clock;
    // A sample is a value and a running count. The reader judges freshness by a change of the
    // count, so the value can stay at 250 throughout.
    StreamQuantityReader::Sample flow{250.0, 40};
    // flow is captured by reference, so the edits below act as new samples arriving. Other kinds
    // give an empty sample, as for a quantity that is not streamed.
    StreamQuantityReader reader(clock, [&](SensorKind kind) {
        return kind == SensorKind::LiquidFlow ? flow : StreamQuantityReader::Sample{};
    });
    // A value already there at the first look may be old: not fresh yet.
    QVERIFY(!reader.Latest(SensorKind::LiquidFlow).fresh);
    clock.AdvanceTo(100ms);
    flow.count = 41;
    // This look is the one that notices count 41 and dates it to 100 ms. The next call sees the
    // same count and still has to report it as fresh.
    QCOMPARE(reader.Latest(SensorKind::LiquidFlow).value, 250.0);
    QVERIFY(reader.Latest(SensorKind::LiquidFlow).fresh);
    clock.AdvanceTo(1100ms);
    // Exactly 1000 ms after the arrival still counts as fresh; one millisecond more does not.
    QVERIFY(reader.Latest(SensorKind::LiquidFlow).fresh);
    clock.AdvanceTo(1101ms);  // the stream stopped a second ago
    QVERIFY(!reader.Latest(SensorKind::LiquidFlow).fresh);
    // One new count is enough to make the value fresh again, even after the stream was taken as
    // stopped.
    flow.count = 42;
    QVERIFY(reader.Latest(SensorKind::LiquidFlow).fresh);
    // A quantity that never came is never fresh.
    clock.AdvanceTo(5000ms);
    // Asked twice on purpose: the first look is not fresh for a streamed quantity either, so it is
    // the second that shows an unchanged count does not become fresh.
    QVERIFY(!reader.Latest(SensorKind::Pressure).fresh);
    QVERIFY(!reader.Latest(SensorKind::Pressure).fresh);
}

void ProtocolRunnerTest::waitsWhileTheLinkHasNoRoom() {
    Rig rig;
    rig.gate.room = false;
    // Start returns true although nothing can be sent: lack of room delays the run and is not a
    // refusal.
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "set", "channel": "CH1", "on": false}])"));
    rig.clock.AdvanceTo(1000ms);
    QVERIFY(rig.gate.sent.isEmpty());
    QVERIFY(rig.finished.isEmpty());
    rig.gate.room = true;
    // Ten milliseconds are enough for the run to notice the room and send both commands, so the
    // run has to look again at least that often while it waits.
    rig.clock.AdvanceTo(1010ms);
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    QCOMPARE(rig.gate.sent.size(), 2);
    QCOMPARE(rig.gate.sent[0].command.op, Op::ChannelOn);
    QCOMPARE(rig.gate.sent[1].command.op, Op::ChannelOff);
    // The commands carry the time at which they were really sent, after the room came, and not the
    // planned 0 ms.
    QVERIFY(rig.gate.sent[0].atMs > 1000);
}

// Thousands of steps that take no time, then a switch-off, against a board
// that reads more slowly than the run sends: the run follows the board, so
// every command and the switch-off reach the wire, in order.
void ProtocolRunnerTest::slowBoardGetsEveryCommandAndTheSwitchOff() {
    // Declared first so that it is destroyed last: the directory outlives the link, which is made
    // after the variable points to it.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // With thousands of commands, debug output would swamp the test log and slow the run. The
    // rules apply to the whole process until the next call replaces them.
    QLoggingCategory::setFilterRules(
        QStringLiteral("pulsaverde.serial.debug=false\n"
                       "pulsaverde.safety.debug=false"));
    FakePortScript script;
    // What the fake port gives the link to read on connecting, so that the board can identify
    // itself.
    script.reads = {QByteArray("Pulsaverde v1.20230317\r\nDriver: 4AT\r\n")};
    CDeviceLink link(std::make_unique<CFakeSerialPort>(&script));
    link.portName = QStringLiteral("COM4");
    QVERIFY(Await(link.Connect()));
    // The connect has its own traffic. It must be on the wire before written is cleared below, or
    // it would end up among the commands compared at the end.
    QVERIFY(link.WaitIdle());
    {
        // The script is shared with the link's own thread, so it is touched under its mutex.
        QMutexLocker lock(&script.mutex);
        script.written.clear();
        script.microsPerByte = 50;  // a command takes about 0.35 ms
    }
    DeviceLinkCommands commands(link);
    BoardState state;
    CommandGate gate(commands, state);
    // Real time in place of the virtual clock, because the link works on a thread that a virtual
    // clock cannot drive.
    SteadyClock clock;
    ProtocolRunner runner(gate, clock, nullptr, nullptr);
    QSignalSpy finished(&runner, &ProtocolRunner::finished);

    constexpr int kSteps = 6000;  // beyond what the link's queue holds
    // steps and expected are built side by side, one wire command for each valve step, so the
    // comparison covers order as well as number.
    QByteArray steps = R"([{"step": "set", "channel": "CH6", "frequency": 150, "amplitude": 200,
                           "on": true})";
    // The first step makes two commands and not three: the group's frequency goes first, then
    // amplitude and switch-on together as one.
    QStringList expected{QStringLiteral("F2=150"), QStringLiteral("P6V200")};
    for (int i = 0; i < kSteps; ++i) {
        steps += i % 2 == 0 ? R"(, {"step": "set", "valve": 1, "open": true})"
                            : R"(, {"step": "set", "valve": 1, "open": false})";
        expected << (i % 2 == 0 ? QStringLiteral("V1ON") : QStringLiteral("V1OFF"));
    }
    steps += R"(, {"step": "set", "channel": "CH6", "on": false}])";
    expected << QStringLiteral("P6OFF");
    ProtocolContext context = FullContext();
    // The runner has no reader here, so the context does not offer any streams either.
    context.streams.clear();
    QString error;
    QVERIFY2(runner.Start(Parse(steps.constData()), context, &error), qPrintable(error));
    // The macro keeps the event loop turning, which the runner needs for its wakes. At about 0.35
    // ms a command the 6000 steps take some 2 s, far below the limit of 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QCOMPARE(finished.at(0).at(0).value<Outcome>(), Outcome::Completed);
    // A finished run has handed over its commands, but the link may still be writing the last of
    // them.
    QVERIFY(link.WaitIdle());

    QStringList wire;
    {
        QMutexLocker lock(&script.mutex);
        // A zero byte ends each command on the wire, so the split leaves an empty piece after the
        // last one, which is passed over.
        for (const QByteArray& command : script.written.split('\0')) {
            if (!command.isEmpty())
                wire << QString::fromLatin1(command).trimmed();
        }
    }
    // The numbers come first, 2 + 6000 + 1 = 6003, so that a lost command is reported as such
    // before the lists are compared.
    QCOMPARE(wire.size(), expected.size());
    QCOMPARE(wire, expected);
    // Checks the link's own count as well: the run kept within the queue and did not get through
    // by having commands dropped.
    QCOMPARE(link.TakeDroppedCommands(), 0);
}

// A run through the real gate and link, on a fake port whose board has
// identified itself; members go in reverse order, the runner first.
struct WiredRun {
    // The port keeps a pointer to the script, so the script has to be the first member and outlive
    // the link and its thread.
    FakePortScript script;
    CDeviceLink link{std::make_unique<CFakeSerialPort>(&script)};
    DeviceLinkCommands commands{link};
    BoardState state;
    CommandGate gate{commands, state};
    SteadyClock clock;
    ProtocolRunner runner{gate, clock, nullptr, nullptr};
    QSignalSpy finished{&runner, &ProtocolRunner::finished};

    WiredRun() {
        script.reads = {QByteArray("Pulsaverde v1.20230317\r\nDriver: 4AT\r\n")};
        link.portName = QStringLiteral("COM4");
        // Connects the gate's request to end a protocol with the run. The runner is the context
        // object, so the connection goes away with it and the lambda cannot be called after that.
        QObject::connect(&gate, &CommandGate::protocolAbortRequested, &runner,
                         [this](const QString& why) { runner.OnAllOff(why); });
    }
    // Waits for the link to fall idle as well, so that a test may clear what was written without
    // the connect's own commands turning up later.
    bool Connect() { return Await(link.Connect()) && link.WaitIdle(); }
    bool Start(const char* steps) {
        ProtocolContext context = FullContext();
        context.streams.clear();
        return runner.Start(Parse(steps), context);
    }
};

// A sender that does not wait (a script, say) fills the link's queue while a
// run drives CH6: the command the link refuses ends the run with all off and
// a reason, and the switch-off still reaches the wire.
void ProtocolRunnerTest::dropForAnotherSenderEndsTheRunWithAllOff() {
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QLoggingCategory::setFilterRules(
        QStringLiteral("pulsaverde.serial.warning=false\n"
                       "pulsaverde.safety.warning=false\n"
                       "pulsaverde.safety.info=false"));
    WiredRun run;
    FakePortScript& script = run.script;
    QVERIFY(run.Connect());
    {
        QMutexLocker lock(&script.mutex);
        script.written.clear();
        script.holdWrites = true;  // the board reads nothing for now
    }
    // Let go of the writes on every way out, so the link's thread can end.
    struct Release {
        FakePortScript& s;
        // release is declared after run, so this comes before the link is destroyed. A QVERIFY
        // that fails part way returns from the test, and the lock and flag are then still seen to.
        ~Release() {
            QMutexLocker lock(&s.mutex);
            s.holdWrites = false;
        }
    } release{script};
    CDeviceLink& link = run.link;
    CommandGate& gate = run.gate;
    QSignalSpy& finished = run.finished;
    QVERIFY(run.Start(R"([
        {"step": "set", "channel": "CH6", "amplitude": 200, "on": true},
        {"step": "wait", "duration": 60},
        {"step": "set", "channel": "CH6", "on": false}])"));

    // A harmless command that the run does not use, so it can be told apart in the reason and on
    // the wire.
    const BoardCommand led{BoardCommand::Op::ToggleLed, 0, 0, SensorKind::None};
    // One submission more than the queue has places, on top of the run's own commands, which are
    // already with the link. The loop ends as soon as the run does, so the last command submitted
    // is the one refused.
    for (std::size_t i = 0; i <= CLinkWorker::kMaxJobs && finished.isEmpty(); ++i)
        gate.Submit(led, CommandSource::Api, QStringLiteral("script"));
    // No event loop has run since the refusal, so the gate's signal reached the runner and ended
    // the run within Submit itself.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<Outcome>(), Outcome::AllOff);
    const QString reason = finished.at(0).at(1).toString();
    QVERIFY2(reason.contains(CommandText(led)), qPrintable(reason));

    {
        QMutexLocker lock(&script.mutex);
        // Lets the board read again, so the backlog can drain and the all-off behind it can come
        // through.
        script.holdWrites = false;
    }
    // Refused while the backlog fills the queue.
    QTRY_VERIFY_WITH_TIMEOUT(link.WaitIdle(), 20000);
    QStringList wire;
    {
        QMutexLocker lock(&script.mutex);
        for (const QByteArray& command : script.written.split('\0')) {
            if (!command.isEmpty())
                wire << QString::fromLatin1(command).trimmed();
        }
    }
    // The first switch-on of a connect tells the group's frequency first.
    QCOMPARE(wire.mid(0, 2), QStringList({"F2=100", "P6V200"}));
    const QStringList allOff{"P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF",
                             "P6OFF", "RP",    "V1OFF", "V2OFF"};
    // The all-off is compared at the very end of the wire: it follows the commands that were
    // accepted before it and is followed by nothing. It consists of six channels, RP and two
    // valves.
    QCOMPARE(wire.mid(wire.size() - allOff.size()), allOff);
    // Once means that the all-off was not sent a second time for the run, and that the run's own
    // switch-off after its 60 s wait did not go out.
    QCOMPARE(wire.count(QStringLiteral("P6OFF")), 1);
}

// The user's All off while a run drives CH6: one all-off on the wire and in
// the gate's history, and the run ends with it.
void ProtocolRunnerTest::allOffDuringARunGoesOutOnce() {
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.safety.info=false"));
    WiredRun run;
    FakePortScript& script = run.script;
    CDeviceLink& link = run.link;
    CommandGate& gate = run.gate;
    QSignalSpy& finished = run.finished;
    QVERIFY(run.Connect());
    QVERIFY(run.Start(R"([
        {"step": "set", "channel": "CH6", "amplitude": 200, "on": true},
        {"step": "wait", "duration": 60}])"));
    // Idle first, then clear: the run's switch-on must have been written before the list is
    // emptied, so that what is counted below belongs to the all-off.
    QVERIFY(link.WaitIdle());
    {
        QMutexLocker lock(&script.mutex);
        script.written.clear();
    }
    gate.AllOff(CommandSource::Manual, QStringLiteral("All off button"));
    // Checked without turning the event loop: the run has to be over by the time AllOff returns.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<Outcome>(), Outcome::AllOff);
    QVERIFY(link.WaitIdle());
    // Copied under the lock and examined outside it, so the link's thread is not kept waiting by
    // the checks.
    QByteArray written;
    {
        QMutexLocker lock(&script.mutex);
        written = script.written;
    }
    QCOMPARE(written.count("P6OFF"), 1);
    QCOMPARE(written.count("RP"), 1);
    const auto& history = gate.History();
    // The wire alone would not show an all-off that was asked for twice and merged, so the gate's
    // records are counted too.
    QCOMPARE(std::count_if(history.begin(), history.end(),
                           [](const CommandRecord& r) { return r.command.op == Op::AllOff; }),
             1);
}

// Each step goes to its board's gate and reads its board's values; the
// outputs are the run's on each board it drives, and a board it only reads
// is never sent anything.
void ProtocolRunnerTest::stepsDriveAndReadTheirOwnBoards() {
    BoardsRig rig;
    // High everywhere but on left: a run reading another board goes on at once.
    rig.reader.values[SensorKind::Pressure] = {1000, true};
    rig.right.reader.values[SensorKind::Pressure] = {1000, true};
    rig.left.reader.values[SensorKind::Pressure] = {0, true};
    QString error;
    // One step names the board as "Right": names are matched without regard to case. Steps without
    // a board go to the run's own gate.
    QVERIFY2(rig.Start(R"([
        {"step": "set", "channel": "CH1", "frequency": 100, "amplitude": 50, "on": true},
        {"step": "set", "board": "right", "channel": "CH1", "frequency": 300},
        {"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 300, "hold": 1,
         "timeout": 60},
        {"step": "set", "board": "Right", "channel": "CH6", "amplitude": 200, "on": true},
        {"step": "ramp", "board": "right", "of": "frequency", "channel": "CH1", "to": 400,
         "duration": 1},
        {"step": "wait", "duration": 2},
        {"step": "set", "board": "right", "channel": "CH6", "on": false}])",
                       &error),
             qPrintable(error));
    rig.clock.AdvanceTo(2950ms);
    // Set at 2950 ms and seen at the look at 3000, so the 1 s hold ends at 4000. The steps after
    // it are planned from there: the ramp ends at 5000 and the wait at 7000.
    rig.left.reader.values[SensorKind::Pressure] = {310, true};
    rig.clock.AdvanceTo(3500ms);
    const std::optional<ProtocolRunner::Waiting> waiting = rig.runner.CurrentWait();
    QVERIFY(waiting);
    QCOMPARE(waiting->board, QStringLiteral("left"));
    QCOMPARE(waiting->value, 310.0);
    QVERIFY2(ProtocolRunner::DescribeWait(*waiting).startsWith(
                 QLatin1String("Waiting for pressure above 300 mbar for 1 s on left: now 310")),
             qPrintable(ProtocolRunner::DescribeWait(*waiting)));
    // Half way through the ramp, while the run holds its outputs on both boards it drives.
    rig.clock.AdvanceTo(4500ms);
    // Uses covers boards that are just read, too: left counts as used although the run owns
    // nothing there.
    QVERIFY(rig.runner.Uses(rig.left.gate));
    QVERIFY(!rig.runner.Uses(rig.spare.gate));
    for (Output o : {Output::Ch1, Output::Ch2, Output::Ch3, Output::Ch4}) {
        QCOMPARE(rig.gate.OwnerOf(o), CommandSource::Protocol);
        QCOMPARE(rig.right.gate.OwnerOf(o), CommandSource::Protocol);
    }
    QCOMPARE(rig.right.gate.OwnerOf(Output::Ch6), CommandSource::Protocol);
    QCOMPARE(rig.gate.OwnerOf(Output::Ch6), CommandSource::Manual);
    QVERIFY(rig.left.gate.owners.empty());
    rig.clock.AdvanceTo(10000ms);
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);

    // The own board: its three commands at the start, nothing after.
    QCOMPARE(rig.gate.sent.size(), 3);
    for (const FakeRunnerGate::Sent& s : std::as_const(rig.gate.sent)) {
        QCOMPARE(s.atMs, 0);
        QCOMPARE(s.command.index, 0);
    }
    // Right: its frequency at once, its pump once left's pressure has held,
    // its ramp from its own frequency, its pump off on the plan.
    const QList<FakeRunnerGate::Sent> frequency = rig.right.gate.Of(Op::SetFrequency);
    QCOMPARE(frequency.first().command.value, 300);
    QCOMPARE(frequency.first().atMs, 0);
    // The ramp goes from 300 to 400 in 1 s, so 10 more every 100 ms: 310 at 4100 ms. Had it
    // started from the own board's 100, this value would be 130.
    QCOMPARE(frequency[1].command.value, 310);
    QCOMPARE(frequency[1].atMs, 4100);
    QCOMPARE(frequency.last().command.value, 400);
    QCOMPARE(frequency.last().atMs, 5000);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOn).size(), 1);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOn)[0].command.index, 5);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOn)[0].atMs, 4000);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOff).size(), 1);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOff)[0].atMs, 7000);
    QVERIFY(rig.left.gate.sent.isEmpty());
    QVERIFY(rig.spare.gate.sent.isEmpty());
    for (FakeRunnerGate* gate : rig.Gates()) {
        QVERIFY(gate->owners.empty());
        for (CommandSource source : std::as_const(gate->sources))
            QCOMPARE(source, CommandSource::Protocol);
    }
    // After the end a board is no longer in use, so a later all-off or loss there is not the
    // business of this run.
    QVERIFY(!rig.runner.Uses(rig.right.gate));
}

// Whatever ends the run, on whichever board it uses, every board it drives
// is switched off but the one whose all-off that was; a board it only reads
// is never touched, and one it does not use changes nothing.
void ProtocolRunnerTest::anEndOnAnyBoardItUsesEndsTheRun_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("outcome");         // -1: still running
    QTest::addColumn<QList<int>>("allOffs");  // own, left, right, spare
    QTest::addColumn<QString>("reason");
    // The enumerators go into the table as plain numbers, which leaves -1 free to mean that the
    // run goes on.
    const int allOff = int(Outcome::AllOff);
    const int lost = int(Outcome::BoardLost);
    QTest::newRow("the user's abort")
        << "abort" << int(Outcome::Aborted) << QList<int>{1, 0, 1, 0} << "aborted";
    // The own board has 0 because the caller has already switched it off; right still needs its
    // all-off from the run.
    QTest::newRow("all off on the own board")
        << "own all off" << allOff << QList<int>{0, 0, 1, 0} << "alarm";
    QTest::newRow("all off on a board it drives")
        << "right all off" << allOff << QList<int>{1, 0, 0, 0} << "alarm";
    QTest::newRow("all off on a board it reads")
        << "left all off" << allOff << QList<int>{1, 0, 1, 0} << "alarm";
    // Unlike a board that reported its own all-off, a lost one is still sent the command: nothing
    // has switched it off yet as far as the run knows.
    QTest::newRow("the own board lost") << "own lost" << lost << QList<int>{1, 0, 1, 0} << "lost";
    QTest::newRow("a board it drives lost")
        << "right lost" << lost << QList<int>{1, 0, 1, 0} << "board right was lost";
    QTest::newRow("a board it reads lost")
        << "left lost" << lost << QList<int>{1, 0, 1, 0} << "board left was lost";
    QTest::newRow("all off on a board it does not use")
        << "spare all off" << -1 << QList<int>{0, 0, 0, 0} << "";
    QTest::newRow("a board it does not use lost")
        << "spare lost" << -1 << QList<int>{0, 0, 0, 0} << "";
}

void ProtocolRunnerTest::anEndOnAnyBoardItUsesEndsTheRun() {
    QFETCH(QString, event);
    QFETCH(int, outcome);
    QFETCH(QList<int>, allOffs);
    QFETCH(QString, reason);
    BoardsRig rig;
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "set", "board": "right", "channel": "CH6", "on": true},
        {"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 300,
         "timeout": 60}])"));
    // At 1000 ms both switch-ons are done and the run is waiting on left, which has given no
    // value, so all three boards are in use when the event comes.
    rig.clock.AdvanceTo(1000ms);
    const QString why = QStringLiteral("alarm");
    // The events on the own board are picked out by name first, because "own all off" would also
    // match the general ending below, and there is no entry called "own". For the others the first
    // word is the board, as in "right all off".
    if (event == QLatin1String("abort"))
        rig.runner.Abort();
    else if (event == QLatin1String("own all off"))
        rig.runner.OnAllOff(why);
    else if (event == QLatin1String("own lost"))
        rig.runner.OnBoardLost();
    else if (event.endsWith(QLatin1String("all off")))
        rig.runner.OnAllOff(rig.boards.EntryOf(event.section(' ', 0, 0))->gate, why);
    else
        rig.runner.OnBoardLost(rig.boards.EntryOf(event.section(' ', 0, 0))->gate,
                               event.section(' ', 0, 0));
    // Time goes on after the event, so that a wake left over or a second all-off would show in the
    // counts below.
    rig.clock.AdvanceTo(2000ms);

    const QList<FakeRunnerGate*> gates = rig.Gates();
    for (int i = 0; i < gates.size(); ++i)
        QCOMPARE(gates[i]->Of(Op::AllOff).size(), allOffs[i]);
    // In these rows the run must still be going and hold its outputs. It is aborted here at the
    // end, after the counts were checked, since that abort sends all-offs of its own.
    if (outcome < 0) {
        QVERIFY(rig.finished.isEmpty());
        QVERIFY(rig.runner.IsActive());
        QCOMPARE(rig.right.gate.OwnerOf(Output::Ch6), CommandSource::Protocol);
        rig.runner.Abort();
        return;
    }
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.LastOutcome(), Outcome(outcome));
    // Case is ignored so that the table need not follow whether the reason begins with a capital
    // letter.
    QVERIFY2(rig.LastReason().contains(reason, Qt::CaseInsensitive), qPrintable(rig.LastReason()));
    for (FakeRunnerGate* gate : gates)
        QVERIFY(gate->owners.empty());
    QVERIFY(!rig.clock.WakePending());
}

// The outputs on a named board are taken there as on the own board; one
// held by anyone, another board's run included, refuses the start and
// gives back what was taken.
void ProtocolRunnerTest::outputsHeldOnANamedBoardRefuseTheStart_data() {
    QTest::addColumn<int>("owner");
    QTest::addColumn<QString>("who");
    // The owner is the same source this run claims with. Finding Protocol on an output must
    // therefore not be taken to mean that the run already has it.
    QTest::newRow("another board's run") << int(CommandSource::Protocol) << "another protocol";
    QTest::newRow("the Timer page") << int(CommandSource::Timer) << "the Timer page";
}

void ProtocolRunnerTest::outputsHeldOnANamedBoardRefuseTheStart() {
    QFETCH(int, owner);
    QFETCH(QString, who);
    BoardsRig rig;
    // CH6 on right is the last output in the fixture, so CH1 on the own board and CH5 on right can
    // be taken before the refusal and have to be given back on both gates.
    rig.right.gate.owners[Output::Ch6] = CommandSource(owner);
    QString error;
    QVERIFY(!rig.Start(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "set", "board": "right", "channel": "CH5", "on": true},
        {"step": "set", "board": "right", "channel": "CH6", "on": true}])",
                       &error));
    QCOMPARE(error, QStringLiteral("CH6 on right is in use by %1; stop it there first.").arg(who));
    QVERIFY(rig.gate.owners.empty());
    // What remains is the claim made above, still with its first owner.
    QCOMPARE(rig.right.gate.owners.size(), std::size_t(1));
    QCOMPARE(rig.right.gate.OwnerOf(Output::Ch6), CommandSource(owner));
    for (FakeRunnerGate* gate : rig.Gates())
        QVERIFY(gate->sent.isEmpty());
}

// The run follows the pace of every board it drives; one it only reads
// does not hold it up.
void ProtocolRunnerTest::waitsForRoomOnEveryBoardItDrives() {
    BoardsRig rig;
    // The room is withheld on right, which is driven last, and on left, which is just read. The
    // own board has room from the start.
    rig.right.gate.room = false;
    rig.left.gate.room = false;
    // Above the threshold and fresh, with no hold asked for, so the wait until takes no time and
    // does not blur the picture.
    rig.left.reader.values[SensorKind::Pressure] = {500, true};
    QVERIFY(rig.Start(R"([
        {"step": "set", "channel": "CH1", "on": true},
        {"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 300,
         "timeout": 60},
        {"step": "set", "board": "right", "channel": "CH6", "on": true}])"));
    rig.clock.AdvanceTo(1000ms);
    // The own board could take its command, yet gets nothing: the run does not begin on one board
    // while another it drives has no room.
    QVERIFY(rig.gate.sent.isEmpty());
    // Left stays without room to the end of the test, so the run finishing shows that a board it
    // just reads is not asked for any.
    rig.right.gate.room = true;
    rig.clock.AdvanceTo(1010ms);
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.LastOutcome(), Outcome::Completed);
    QCOMPARE(rig.gate.Of(Op::ChannelOn).size(), 1);
    QCOMPARE(rig.right.gate.Of(Op::ChannelOn).size(), 1);
    QVERIFY(rig.gate.sent[0].atMs > 1000);
}

// Supplies main with a QCoreApplication, which gives the timers and signals their event loop
// without needing a display. The moc output is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ProtocolRunnerTest)
#include "tst_protocol_runner.moc"
