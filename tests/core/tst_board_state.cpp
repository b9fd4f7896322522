/*
 * Feeds commands straight into a BoardState, with no link or clock, and reads back what it then
 * holds to be true of the board. Outputs are optional values, and an empty one means unknown,
 * which is not the same as off. Apply takes one command, ApplySwitchOff a whole switch-off, and
 * Forget returns to knowing nothing. The changed signal is counted along the way: once for a call
 * that alters something, however many values it touches, and not at all for one that alters
 * nothing.
 */
#include <QSignalSpy>
#include <QtTest>

#include "core/BoardState.h"

using Op = BoardCommand::Op;

namespace {

// What the index means depends on the command: a channel from 0 to 5, a frequency group from 0 to
// 2, a shape from 0 to 1 or a valve from 1 to 2. Commands without an index leave it at 0.
BoardCommand Cmd(Op op, int index = 0, int value = 0) {
    return {op, index, value, SensorKind::None};
}

}  // namespace

// What the board is known to do: nothing after a connect or a loss, then
// exactly what the core applied.
class TestBoardState : public QObject {
    Q_OBJECT
private slots:
    void startsUnknown();
    void appliesEachOutput_data();
    void appliesEachOutput();
    void inputsAndBadIndicesChangeNothing_data();
    void inputsAndBadIndicesChangeNothing();
    void regulationSwitchesItsChannel();
    void switchOffMakesOutputsKnown();
    void forgetMakesEverythingUnknownAgain();
};

void TestBoardState::startsUnknown() {
    const BoardState state;
    for (int c = 0; c < kChannelCount; ++c) {
        QVERIFY(!state.ChannelOn(c).has_value());
        QVERIFY(!state.Amplitude(c).has_value());
        // IsChannelOn gives a plain bool and treats unknown as not on. Code that must tell off
        // from unknown has to ask ChannelOn instead.
        QVERIFY(!state.IsChannelOn(c));
    }
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        QVERIFY(!state.Frequency(g).has_value());
    // Shapes are counted from 0 and valves from 1, here and in the commands.
    QVERIFY(!state.Shape(0) && !state.Shape(1) && !state.ValveOpen(1) && !state.ValveOpen(2));
    QVERIFY(!state.Fluid() && !state.RegulationType() && !state.RegulationTarget());
    QVERIFY(!state.RegulationRunning() && !state.IsRegulationRunning());
}

// Reads back the one value a command sets, as "op index value" text.
static QString Read(const BoardState& s, Op op, int index) {
    // Turns any of the optional types into text, so that one table column fits them all: 180 gives
    // "180", a bool gives "1" or "0", and an unknown value gives "?".
    const auto text = [](auto v) {
        return v.has_value() ? QString::number(int(*v)) : QStringLiteral("?");
    };
    switch (op) {
        case Op::ChannelOn:
        case Op::ChannelOff:
            return text(s.ChannelOn(index));
        case Op::SetAmplitude:
            return text(s.Amplitude(index));
        case Op::SetFrequency:
            return text(s.Frequency(index));
        case Op::SetShape:
            return text(s.Shape(index));
        case Op::OpenValve:
        case Op::CloseValve:
            return text(s.ValveOpen(index));
        case Op::SetFluid:
            return text(s.Fluid());
        case Op::SelectRegulation:
            return text(s.RegulationType());
        case Op::SetRegulationTarget:
            return text(s.RegulationTarget());
        // Meant for starting and stopping a regulation. Any other command ends up here too, so a
        // new row in the table for a new kind of output needs its own case above.
        default:
            return text(s.RegulationRunning());
    }
}

// The last column is the text Read must return after the command. For switching commands the value
// column is not what is read back: opening valve 2 with value 0 reads "1".
void TestBoardState::appliesEachOutput_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("read");
    QTest::newRow("CH3 on") << int(Op::ChannelOn) << 2 << 0 << "1";
    QTest::newRow("CH6 off") << int(Op::ChannelOff) << 5 << 0 << "0";
    QTest::newRow("CH2 amplitude") << int(Op::SetAmplitude) << 1 << 180 << "180";
    // The index is the frequency group and not the channel: CH1 to CH4 share group 0, and CH5 is
    // group 1.
    QTest::newRow("CH5 frequency 100") << int(Op::SetFrequency) << 1 << 100 << "100";
    QTest::newRow("shape 2") << int(Op::SetShape) << 1 << 3 << "3";
    QTest::newRow("valve 2 open") << int(Op::OpenValve) << 2 << 0 << "1";
    QTest::newRow("valve 1 closed") << int(Op::CloseValve) << 1 << 0 << "0";
    QTest::newRow("fluid") << int(Op::SetFluid) << 0 << 2 << "2";
    QTest::newRow("regulation type") << int(Op::SelectRegulation) << 0 << 3 << "3";
    QTest::newRow("target") << int(Op::SetRegulationTarget) << 0 << 400 << "400";
    QTest::newRow("regulation start") << int(Op::StartRegulation) << 0 << 0 << "1";
    QTest::newRow("regulation stop") << int(Op::StopRegulation) << 0 << 0 << "0";
}

void TestBoardState::appliesEachOutput() {
    QFETCH(int, op);
    QFETCH(int, index);
    QFETCH(int, value);
    QFETCH(QString, read);
    BoardState state;
    QSignalSpy changed(&state, &BoardState::changed);
    // Checked before the command, so that the value read afterwards can only come from Apply.
    QCOMPARE(Read(state, Op(op), index), QStringLiteral("?"));
    state.Apply(Cmd(Op(op), index, value));
    QCOMPARE(Read(state, Op(op), index), read);
    QCOMPARE(changed.count(), 1);
    // The same value again is no change.
    state.Apply(Cmd(Op(op), index, value));
    // The spy is not cleared in between, so a count still at 1 means the repeated command gave no
    // signal. Listeners are thus not woken by a command that is merely sent again.
    QCOMPARE(changed.count(), 1);
}

// The first three rows are commands that drive no output. The others lie just outside the valid
// range on either side, such as channel -1 and 6, or valve 0 and 3.
void TestBoardState::inputsAndBadIndicesChangeNothing_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("index");
    QTest::newRow("stream on") << int(Op::StreamOn) << 0;
    QTest::newRow("stream off") << int(Op::StreamOff) << 0;
    QTest::newRow("LED") << int(Op::ToggleLed) << 0;
    QTest::newRow("CH7 on") << int(Op::ChannelOn) << 6;
    QTest::newRow("channel -1 amplitude") << int(Op::SetAmplitude) << -1;
    QTest::newRow("group 3 frequency") << int(Op::SetFrequency) << 3;
    QTest::newRow("CH6 shape") << int(Op::SetShape) << 2;
    QTest::newRow("valve 0") << int(Op::OpenValve) << 0;
    QTest::newRow("valve 3") << int(Op::CloseValve) << 3;
}

void TestBoardState::inputsAndBadIndicesChangeNothing() {
    QFETCH(int, op);
    QFETCH(int, index);
    BoardState state;
    QSignalSpy changed(&state, &BoardState::changed);
    // The value 120 differs from an empty one, so a command stored in the wrong place would show
    // up in the checks below.
    state.Apply(Cmd(Op(op), index, 120));
    QCOMPARE(changed.count(), 0);
    for (int c = 0; c < kChannelCount; ++c)
        QVERIFY(!state.ChannelOn(c) && !state.Amplitude(c));
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        QVERIFY(!state.Frequency(g));
    QVERIFY(!state.Shape(0) && !state.Shape(1) && !state.ValveOpen(1) && !state.ValveOpen(2));
    // Reading with the bad index must give an empty value as well, not reach past the end of an
    // array.
    QVERIFY(!state.ChannelOn(index) && !state.Amplitude(index) && !state.Frequency(index));
}

void TestBoardState::regulationSwitchesItsChannel() {
    BoardState state;
    // Channels are counted from 0 here, so 4 is CH5 and 5 is CH6.
    state.Apply(Cmd(Op::ChannelOn, 4));
    state.Apply(Cmd(Op::SetAmplitude, 4, 200));
    state.Apply(Cmd(Op::ChannelOn, 5));
    // Low direct drives CH5: the selection stops it, CH6 keeps running.
    state.Apply(Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect));
    QCOMPARE(state.ChannelOn(4), std::optional<bool>(false));
    QCOMPARE(state.ChannelOn(5), std::optional<bool>(true));
    // Selecting a type also settles the running state: it goes from unknown to known and stopped.
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));
    // Started, the regulation runs CH5; our amplitude stays for the next switch-on.
    state.Apply(Cmd(Op::StartRegulation));
    // No command for CH5 was given; starting the regulation alone marks its channel as on.
    QVERIFY(state.IsChannelOn(4));
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(true));
    QCOMPARE(state.Amplitude(4), std::optional<int>(200));
    // Switched over to high direct: the old type's CH5 and the new type's CH6 stop.
    state.Apply(Cmd(Op::SelectRegulation, 0, kFlowControlHighDirect));
    // CH5 was running under the old type and CH6 from the direct command at the beginning. The
    // selection has to stop both, since the state would otherwise show a channel as running that
    // the board has stopped.
    QCOMPARE(state.ChannelOn(4), std::optional<bool>(false));
    QCOMPARE(state.ChannelOn(5), std::optional<bool>(false));
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));
    state.Apply(Cmd(Op::StartRegulation));
    state.Apply(Cmd(Op::StopRegulation));
    // Stopping the regulation takes its channel with it, now CH6.
    QCOMPARE(state.ChannelOn(5), std::optional<bool>(false));
}

void TestBoardState::switchOffMakesOutputsKnown() {
    BoardState state;
    state.Apply(Cmd(Op::ChannelOn, 2));
    state.Apply(Cmd(Op::SetFrequency, 0, 140));
    // Set up after the two commands above, so it counts only what the switch-off signals.
    QSignalSpy changed(&state, &BoardState::changed);
    state.ApplySwitchOff(true, false);
    // Six channels, two valves and the regulation become known in this call, yet listeners hear of
    // it once.
    QCOMPARE(changed.count(), 1);
    for (int c = 0; c < kChannelCount; ++c)
        QCOMPARE(state.ChannelOn(c), std::optional<bool>(false));
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));
    // The two arguments are the positions the valves are left in, valve 1 first. A switch-off need
    // not close them.
    QCOMPARE(state.ValveOpen(1), std::optional<bool>(true));
    QCOMPARE(state.ValveOpen(2), std::optional<bool>(false));
    // What the switch-off does not touch stays as it was.
    QCOMPARE(state.Frequency(0), std::optional<int>(140));
    // CH3 was switched on without an amplitude being set, and the switch-off must not invent one.
    QVERIFY(!state.Amplitude(2).has_value());
}

void TestBoardState::forgetMakesEverythingUnknownAgain() {
    BoardState state;
    QSignalSpy changed(&state, &BoardState::changed);
    state.Forget();
    QCOMPARE(changed.count(), 0);  // nothing was known
    // Makes the channels, the valves and the regulation known; the commands after it add the
    // values a switch-off leaves alone.
    state.ApplySwitchOff(false, false);
    state.Apply(Cmd(Op::SetFluid, 0, 1));
    state.Apply(Cmd(Op::SelectRegulation, 0, kFlowControlVolume));
    state.Apply(Cmd(Op::SetRegulationTarget, 0, 30));
    state.Apply(Cmd(Op::SetShape, 0, 1));
    // Drops the signals of the preparation, so the count below belongs to Forget alone.
    changed.clear();
    state.Forget();
    QCOMPARE(changed.count(), 1);
    for (int c = 0; c < kChannelCount; ++c)
        QVERIFY(!state.ChannelOn(c).has_value());
    // After a lost connection the board may have been restarted or switched by hand, so keeping an
    // old value would present a guess as knowledge.
    QVERIFY(!state.ValveOpen(1) && !state.ValveOpen(2) && !state.Fluid() && !state.Shape(0));
    QVERIFY(!state.RegulationType() && !state.RegulationTarget() && !state.RegulationRunning());
}

QTEST_GUILESS_MAIN(TestBoardState)
#include "tst_board_state.moc"
