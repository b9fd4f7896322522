/*
 * Checks how commands are judged, sent and remembered, with a fake link in place of the board.
 * Each test submits commands to a gate, which weighs them against the board's presence, the
 * arguments, the limits and the owners of the outputs. What passes reaches the link, which notes
 * it as text, and is entered in the shared BoardState, from which the gate decides what later
 * commands still have to send. Take() returns the noted texts and empties them, so tests call it
 * before the step they want to look at. Refused commands are recorded in the history too.
 */
#include <QSignalSpy>
#include <QtTest>

#include "core/CommandGate.h"
#include "core/SafetyFakes.h"
#include "limits/ValueCheck.h"

using Op = BoardCommand::Op;
using Reason = Verdict::Reason;
using Src = CommandSource;

namespace {

// The meaning of index depends on the command. Channels count from 0, so 5 is CH6. SetFrequency
// takes a group: 0 for CH1-CH4, 1 for CH5, 2 for CH6. Valves count from 1.
BoardCommand Cmd(Op op, int index = 0, int value = 0, SensorKind kind = SensorKind::None) {
    return BoardCommand{op, index, value, kind};
}

// Limits not set here keep their defaults. The cases sit on both sides of these values: 200 and
// 201 V on CH1, 600 and 700 Hz on the first group, targets of 1500 and 2001.
SafetyLimits TestLimits() {
    SafetyLimits limits;
    limits.maxAmplitude[0] = 200;
    // Limits are kept per channel although the frequency is sent per group, so the lowest limit
    // among a group's channels counts for all of them.
    limits.maxFrequency[1] = 600;  // CH2 holds the CH1-CH4 group down
    limits.targetCeiling = 2000;
    return limits;
}

}  // namespace

// Each test builds its own link, state and gate, so the tests do not depend on their order. The
// slots ending in _data fill the rows for the slot of the same name.
class TestCommandGate : public QObject {
    Q_OBJECT
private slots:
    void commandsPerSourceAgainstLimitsAndOwners();
    void allOffReachesEveryOutputWhoeverOwnsIt();
    void loweredLimitBringsRunningValuesDown();
    void ownersTakeAndRelease();
    void historyIsBounded();
    void answersComeBackOnlyForSentCommands();
    void droppedCommandEndsEverythingWithAllOff();
    void checkerHearsTheSwitchOnsFrequency();
    void sendsWhatTheBoardHasNotBeenTold();
    void regulationTypeFollowsTheAnswer_data();
    void regulationTypeFollowsTheAnswer();
    void startBeforeTheAnswerRunsAsTheBoardDoes_data();
    void startBeforeTheAnswerRunsAsTheBoardDoes();
};

void TestCommandGate::regulationTypeFollowsTheAnswer_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<ReplyStatus>("answer");
    // Whether the board's type changes. A missing-driver answer refuses a type only if that type
    // uses the driver: SalvaMissing stops the type that drives CH5, but not the one that drives
    // CH6.
    QTest::addColumn<bool>("taken");
    QTest::newRow("ok") << int(kFlowControlLowDirect) << ReplyStatus::Ok << true;
    QTest::newRow("no answer: taken, as the page takes it")
        << int(kFlowControlLowDirect) << ReplyStatus::None << true;
    QTest::newRow("its driver missing")
        << int(kFlowControlLowDirect) << ReplyStatus::SalvaMissing << false;
    QTest::newRow("another driver missing")
        << int(kFlowControlHighDirect) << ReplyStatus::SalvaMissing << true;
    QTest::newRow("flow sensor missing")
        << int(kFlowControlVolume) << ReplyStatus::FlowsensorMissing << false;
    QTest::newRow("none") << int(kFlowControlNone) << ReplyStatus::Ok << true;
}

// Starts with the indirect type regulating on CH5 and with CH6 switched on by itself, then selects
// the row's type. This shows both which type counts afterwards and which channels the change
// switched off.
void TestCommandGate::regulationTypeFollowsTheAnswer() {
    QFETCH(int, type);
    QFETCH(ReplyStatus, answer);
    QFETCH(bool, taken);
    FakeLink link;
    // Set before the submit, because the fake link gives this answer at once; the type can then be
    // compared without waiting.
    link.reply = answer;
    BoardState state;
    CommandGate gate(link, state);
    state.ApplySwitchOff(false, false);
    // Applied to the state directly, so the starting point does not pass through the gate and
    // leaves nothing on the wire.
    state.Apply(Cmd(Op::SelectRegulation, 0, kFlowControlIndirect));
    state.Apply(Cmd(Op::StartRegulation));
    state.Apply(Cmd(Op::ChannelOn, 5));
    QVERIFY(gate.Submit(Cmd(Op::SelectRegulation, 0, type), Src::Safety).allowed);
    // A refused type leaves the one before it in force, here the indirect one.
    QCOMPARE(state.RegulationType(), std::optional<int>(taken ? type : int(kFlowControlIndirect)));
    // Switched over either way: nothing regulates, and neither type's channel runs.
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));
    // CH5 was driven by the type being left, so it is off in every row, also where the new type is
    // refused.
    QCOMPARE(state.ChannelOn(4), std::optional<bool>(false));
    // CH6 was switched on separately and is no concern of the indirect type. It goes off only
    // where the row selects the type that drives CH6 itself.
    QCOMPARE(state.ChannelOn(5), std::optional<bool>(type != kFlowControlHighDirect));
}

// A protocol step selects a type and starts it at once; the board reads the
// start after it has switched over, the program hears the answer later.
void TestCommandGate::startBeforeTheAnswerRunsAsTheBoardDoes_data() {
    QTest::addColumn<ReplyStatus>("answer");
    QTest::addColumn<int>("runs");     // the type the board regulates with
    QTest::addColumn<int>("channel");  // the channel it drives
    QTest::newRow("taken") << ReplyStatus::Ok << int(kFlowControlLowDirect) << 4;
    QTest::newRow("no answer: taken") << ReplyStatus::None << int(kFlowControlLowDirect) << 4;
    QTest::newRow("refused: the type before runs")
        << ReplyStatus::SalvaMissing << int(kFlowControlHighDirect) << 5;
}

// Selects and starts while the answer is held back, then lets it arrive. The start must end up
// attributed to the type the board really has, even if that differs from the one asked for.
void TestCommandGate::startBeforeTheAnswerRunsAsTheBoardDoes() {
    QFETCH(ReplyStatus, answer);
    QFETCH(int, runs);
    QFETCH(int, channel);
    FakeLink link;
    BoardState state;
    CommandGate gate(link, state);
    state.ApplySwitchOff(false, false);
    // The type to fall back on drives CH6, the one selected below drives CH5. The channel that
    // ends up running therefore tells which type was used.
    state.Apply(Cmd(Op::SelectRegulation, 0, kFlowControlHighDirect));
    // Must be set before the select is submitted, or the answer would be there before the start
    // and the overlap would not occur.
    link.holdAnswer = true;
    QVERIFY(gate.Submit(Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect), Src::Safety).allowed);
    QVERIFY(gate.Submit(Cmd(Op::StartRegulation), Src::Safety).allowed);
    // Both commands are out although no answer has come: the gate does not hold the start back.
    QCOMPARE(link.Take(), QStringList({"select 1", "start"}));
    link.Answer(answer);
    // QTRY_COMPARE keeps the event loop running until the value fits, since the answer may be
    // handled only there.
    QTRY_COMPARE(state.RegulationType(), std::optional<int>(runs));
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(true));
    QCOMPARE(state.ChannelOn(channel), std::optional<bool>(true));
    // The other of the two channels must be off, so a refused select leaves no trace of a running
    // CH5.
    QCOMPARE(state.ChannelOn(channel == 4 ? 5 : 4), std::optional<bool>(false));
}

// What goes out is decided from what the board is known to have: a value it
// has not been told since the connect always goes out, one it has never again.
void TestCommandGate::sendsWhatTheBoardHasNotBeenTold() {
    // One command and the texts it must put on the wire, in order. An empty list means that the
    // command is allowed but sends nothing.
    struct Step {
        BoardCommand command;  // AllOff here: a new connect (forgotten, then switched off)
        QStringList wire;
    };
    // One continuous sequence: each row builds on what the rows before it told the board, so
    // moving or adding one changes what later rows expect. For example, CH2 is given 180 while
    // off, which is only kept; its switch-on then sends 180, preceded by the group's 100 Hz
    // because that was never told. After 170 and a switch-off, the next switch-on brings 170 and
    // no frequency. After the new connect the 170 is forgotten and the switch-on falls back to
    // 250.
    const QList<Step> steps = {
        {Cmd(Op::SetFrequency, 1, 100), {"frequency 1 100"}},  // the first value, never told
        {Cmd(Op::SetFrequency, 1, 100), {}},
        {Cmd(Op::SetFrequency, 1, 120), {"frequency 1 120"}},
        {Cmd(Op::SetAmplitude, 1, 180), {}},  // CH2 is off: kept for its switch-on
        {Cmd(Op::ChannelOn, 1), {"frequency 0 100", "on 1 @180"}},
        {Cmd(Op::ChannelOn, 1), {}},  // on already
        {Cmd(Op::SetAmplitude, 1, 180), {}},
        {Cmd(Op::SetAmplitude, 1, 170), {"amplitude 1 170"}},
        {Cmd(Op::ChannelOff, 1), {"off 1"}},
        {Cmd(Op::ChannelOn, 1), {"on 1 @170"}},  // CH1-CH4's frequency told now
        // The regulation sets its channel's amplitude itself: ours goes out
        // there whenever it is asked for, and is kept for the next switch-on.
        {Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect), {"select 1"}},
        {Cmd(Op::SetAmplitude, 4, 100), {}},
        {Cmd(Op::StartRegulation), {"start"}},
        {Cmd(Op::SetAmplitude, 4, 100), {"amplitude 4 100"}},
        {Cmd(Op::SetAmplitude, 4, 100), {"amplitude 4 100"}},
        {Cmd(Op::StopRegulation), {"stop"}},
        {Cmd(Op::SetAmplitude, 4, 100), {}},
        {Cmd(Op::ChannelOn, 4), {"on 4 @100"}},  // CH5's frequency told above
        {Cmd(Op::SetAmplitude, 4, 100), {}},
        // A new connect: nothing is known, everything goes out again.
        {Cmd(Op::AllOff), {}},
        {Cmd(Op::SetFrequency, 1, 120), {"frequency 1 120"}},
        {Cmd(Op::ChannelOn, 1), {"frequency 0 100", "on 1 @250"}},
    };
    FakeLink link;
    BoardState state;
    CommandGate gate(link, state);
    // Everything is known to be off, but no value has been told yet, which is how a connect leaves
    // the state.
    state.ApplySwitchOff(false, false);
    for (const Step& step : steps) {
        const QString what = CommandText(step.command);
        if (step.command.op == Op::AllOff) {
            // Forget comes before AllOff: the other way round, the knowledge that everything is
            // off would be lost again, and the gate could not tell that CH2 needs switching on.
            state.Forget();
            gate.AllOff(Src::Safety, QStringLiteral("board connected"));
            // Discards the texts of the switch-off, which are not the subject here, so the next
            // step finds only its own.
            link.Take();
            continue;
        }
        // Sent as Safety, which is not bound by owners, so no output has to be taken and only the
        // choice of what to send is tested.
        QVERIFY2(gate.Submit(step.command, Src::Safety).allowed, qPrintable(what));
        // Take() empties the link, so every step is compared with its own texts alone.
        QVERIFY2(link.Take() == step.wire, qPrintable(what));
    }
}

// The protocol checker asks CheckValues: it must refuse a switch-on at a
// frequency above the limit as the gate does at run time.
void TestCommandGate::checkerHearsTheSwitchOnsFrequency() {
    const bool installed[5] = {false, true, false, false, true};  // kv-Altis4, kv-Tovan
    SafetyLimits limits;
    limits.maxFrequency[5] = 50;
    // CheckValues gets the frequency that the switch-on would bring as a separate argument,
    // because the command itself holds only the channel.
    const BoardCommand on = Cmd(Op::ChannelOn, 5);
    // 100 Hz against a limit of 50 is refused, while 50 against 50 on the next line passes: the
    // limit itself is still allowed.
    QCOMPARE(ValueCheck::CheckValues(on, installed, limits, 100).reason, Reason::Limit);
    QVERIFY(ValueCheck::CheckValues(on, installed, limits, 50).allowed);
    // Above the driver's range the link sends the top of the range, 200 Hz.
    limits.maxFrequency[5] = 200;
    // The 900 is first held to 200 and then compared with the limit of 200, so it passes.
    // Comparing the raw 900 would refuse a switch-on that the gate lets through.
    QVERIFY(ValueCheck::CheckValues(on, installed, limits, 900).allowed);
    // Unknown to the checker: the gate decides at run time.
    limits.maxFrequency[5] = 50;
    // Without the last argument the frequency counts as unknown, and the limit of 50 is not
    // applied.
    QVERIFY(ValueCheck::CheckValues(on, installed, limits).allowed);
}

// Runs each row on a fresh gate: prepares the limits, the owners and the regulation type, submits
// one command, then compares the verdict, the wire, the history and the state.
void TestCommandGate::commandsPerSourceAgainstLimitsAndOwners() {
    struct Case {
        const char* name;
        Src source;
        // Outputs taken before the command is submitted. One that is not listed belongs to Manual,
        // which counts as free; the other sources, except Safety, still have to take an output
        // before they can switch it.
        QList<QPair<Output, Src>> owners;
        BoardCommand command;
        // The exact reason is compared, not just the refusal, so a command turned down on the
        // wrong ground fails as well.
        Reason reason;  // None: allowed
        // The whole output in order. It is empty for a refusal, but also for an allowed amplitude
        // on a stopped channel, which is kept until the switch-on.
        QStringList wire;
        // The members with defaults come last, so most rows can leave them out. A row that needs a
        // later one has to spell out those before it.
        bool connected = true;
        // False takes the driver of CH6 away, and a switch-on of that channel is then refused
        // under Reason::Limit.
        bool tovan = true;
        int ch6FrequencyLimit = 0;              // 0: as TestLimits
        // With -1 the gate cannot know which channel a start would drive, so a foreign owner on
        // CH5 or CH6 is enough to refuse it.
        int regulationType = kFlowControlNone;  // what the board took last; -1: not told
    };
    // Owners bind by kind of command: Manual may set the amplitude of a scheduled channel but not
    // switch it, and may do neither on a regulated one. A group's frequency needs the whole group,
    // so a protocol that holds CH3 alone cannot set it. Regulation commands need the regulation
    // output and also the channel that the type drives, both the type in force and the one
    // selected. Safety passes over owners but not over limits or a missing board.
    const QList<Case> cases = {
        {"manual amplitude in range",
         Src::Manual,
         {},
         Cmd(Op::SetAmplitude, 0, 150),
         Reason::None,
         {}},  // a stopped channel is switched on with it
        {"manual amplitude above limit",
         Src::Manual,
         {},
         Cmd(Op::SetAmplitude, 0, 201),
         Reason::Limit,
         {}},
        {"manual amplitude at limit",
         Src::Manual,
         {},
         Cmd(Op::SetAmplitude, 0, 200),
         Reason::None,
         {}},
        {"amplitude below driver range",
         Src::Manual,
         {},
         Cmd(Op::SetAmplitude, 1, 0),
         Reason::Limit,
         {}},
        {"CH5 amplitude above kv-Salva range",
         Src::Manual,
         {},
         Cmd(Op::SetAmplitude, 4, 200),
         Reason::Limit,
         {}},
        {"frequency above the group's lowest limit",
         Src::Manual,
         {},
         Cmd(Op::SetFrequency, 0, 700),
         Reason::Limit,
         {}},
        {"frequency within limit",
         Src::Manual,
         {},
         Cmd(Op::SetFrequency, 0, 600),
         Reason::None,
         {"frequency 0 600"}},
        {"CH6 frequency above driver range",
         Src::Manual,
         {},
         Cmd(Op::SetFrequency, 2, 300),
         Reason::Limit,
         {}},
        {"CH6 without its driver",
         Src::Manual,
         {},
         Cmd(Op::ChannelOn, 5),
         Reason::Limit,
         {},
         true,
         false},
        {"manual switch of a scheduled channel",
         Src::Manual,
         {{Output::Ch1, Src::Timer}},
         Cmd(Op::ChannelOn, 0),
         Reason::Owner,
         {}},
        {"manual off of a scheduled channel",
         Src::Manual,
         {{Output::Ch1, Src::Timer}},
         Cmd(Op::ChannelOff, 0),
         Reason::Owner,
         {}},
        {"manual value of a scheduled channel",
         Src::Manual,
         {{Output::Ch1, Src::Timer}},
         Cmd(Op::SetAmplitude, 0, 120),
         Reason::None,
         {}},
        {"schedule switches its channel",
         Src::Timer,
         {{Output::Ch1, Src::Timer}},
         Cmd(Op::ChannelOn, 0),
         Reason::None,
         {"frequency 0 100", "on 0 @200"}},
        {"schedule on a channel it did not take",
         Src::Timer,
         {},
         Cmd(Op::ChannelOn, 1),
         Reason::Owner,
         {}},
        {"manual value of a regulated channel",
         Src::Manual,
         {{Output::Ch5, Src::Regulation}},
         Cmd(Op::SetAmplitude, 4, 100),
         Reason::Owner,
         {}},
        {"regulation target within ceiling",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}},
         Cmd(Op::SetRegulationTarget, 0, 1500),
         Reason::None,
         {"target 1500"}},
        {"regulation target above ceiling",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}},
         Cmd(Op::SetRegulationTarget, 0, 2001),
         Reason::Limit,
         {}},
        {"api selects regulation without taking it",
         Src::Api,
         {},
         Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect),
         Reason::Owner,
         {}},
        {"api on regulation held by the page",
         Src::Api,
         {{Output::Regulation, Src::Regulation}},
         Cmd(Op::StartRegulation),
         Reason::Owner,
         {}},
        {"protocol switches the channel it took",
         Src::Protocol,
         {{Output::Ch3, Src::Protocol}},
         Cmd(Op::ChannelOff, 2),
         Reason::None,
         {"off 2"}},
        {"protocol frequency on a group it holds in part",
         Src::Protocol,
         {{Output::Ch3, Src::Protocol}},
         Cmd(Op::SetFrequency, 0, 200),
         Reason::Owner,
         {}},
        {"safety overrides the owner",
         Src::Safety,
         {{Output::Ch1, Src::Timer}},
         Cmd(Op::ChannelOff, 0),
         Reason::None,
         {"off 0"}},
        {"safety keeps to the limits",
         Src::Safety,
         {},
         Cmd(Op::SetAmplitude, 0, 240),
         Reason::Limit,
         {}},
        {"valve 3", Src::Manual, {}, Cmd(Op::OpenValve, 3), Reason::BadArgument, {}},
        {"valve 2 closed",
         Src::Manual,
         {},
         Cmd(Op::CloseValve, 2),
         Reason::None,
         {"valve 2 closed"}},
        {"shape 5", Src::Manual, {}, Cmd(Op::SetShape, 0, 5), Reason::BadArgument, {}},
        {"CH6 has no shape", Src::Manual, {}, Cmd(Op::SetShape, 2, 1), Reason::BadArgument, {}},
        {"stream of no kind", Src::Manual, {}, Cmd(Op::StreamOn), Reason::BadArgument, {}},
        {"pressure stream",
         Src::Manual,
         {},
         Cmd(Op::StreamOn, 0, 0, SensorKind::Pressure),
         Reason::None,
         {"stream on 2"}},
        {"regulation type 7",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}},
         Cmd(Op::SelectRegulation, 0, 7),
         Reason::BadArgument,
         {}},
        {"channel 6 (seventh)", Src::Manual, {}, Cmd(Op::ChannelOn, 6), Reason::BadArgument, {}},
        {"negative target",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}},
         Cmd(Op::SetRegulationTarget, 0, -1),
         Reason::BadArgument,
         {}},
        {"fluid 2", Src::Manual, {}, Cmd(Op::SetFluid, 0, 2), Reason::BadArgument, {}},
        {"no board", Src::Manual, {}, Cmd(Op::ChannelOn, 0), Reason::NoBoard, {}, false},
        {"no board, even for safety",
         Src::Safety,
         {},
         Cmd(Op::ChannelOff, 0),
         Reason::NoBoard,
         {},
         false},
        // Nothing told since the connect: the group's frequency goes first.
        {"switch on sends the amplitude held to the limit",
         Src::Manual,
         {},
         Cmd(Op::ChannelOn, 0),
         Reason::None,
         {"frequency 0 100", "on 0 @200"}},
        {"switch on of a kv-Salva channel above its range",
         Src::Manual,
         {},
         Cmd(Op::ChannelOn, 4),
         Reason::None,
         {"frequency 1 100", "on 4 @150"}},
        {"LED", Src::Manual, {}, Cmd(Op::ToggleLed), Reason::None, {"led"}},
        // A switch-on brings its group's frequency (100 Hz when not told).
        {"switch on while the group's frequency is above the limit",
         Src::Api,
         {{Output::Ch6, Src::Api}},
         Cmd(Op::ChannelOn, 5),
         Reason::Limit,
         {},
         true,
         true,
         50},
        {"switch on while the group's frequency is at the limit",
         Src::Api,
         {{Output::Ch6, Src::Api}},
         Cmd(Op::ChannelOn, 5),
         Reason::None,
         {"frequency 2 100", "on 5 @250"},
         true,
         true,
         100},
        // A regulation type touches the channel it drives.
        {"api selects a type driving a protocol's channel",
         Src::Api,
         {{Output::Regulation, Src::Api}, {Output::Ch5, Src::Protocol}},
         Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect),
         Reason::Owner,
         {}},
        {"api sets the target of a type driving a protocol's channel",
         Src::Api,
         {{Output::Regulation, Src::Api}, {Output::Ch5, Src::Protocol}},
         Cmd(Op::SetRegulationTarget, 0, 400),
         Reason::Owner,
         {},
         true,
         true,
         0,
         kFlowControlLowDirect},
        {"api starts a type driving a protocol's channel",
         Src::Api,
         {{Output::Regulation, Src::Api}, {Output::Ch5, Src::Protocol}},
         Cmd(Op::StartRegulation),
         Reason::Owner,
         {},
         true,
         true,
         0,
         kFlowControlVolume},
        {"page starts a type driving a scheduled channel",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}, {Output::Ch6, Src::Timer}},
         Cmd(Op::StartRegulation),
         Reason::Owner,
         {},
         true,
         true,
         0,
         kFlowControlHighDirect},
        {"page selects none while its type drives a protocol's channel",
         Src::Regulation,
         {{Output::Regulation, Src::Regulation}, {Output::Ch5, Src::Protocol}},
         Cmd(Op::SelectRegulation, 0, kFlowControlNone),
         Reason::Owner,
         {},
         true,
         true,
         0,
         kFlowControlIndirect},
        // A type not told since the connect may be any the board kept.
        {"api starts an untold type while a protocol holds CH6",
         Src::Api,
         {{Output::Regulation, Src::Api}, {Output::Ch6, Src::Protocol}},
         Cmd(Op::StartRegulation),
         Reason::Owner,
         {},
         true,
         true,
         0,
         -1},
        {"api starts an untold type, both channels free",
         Src::Api,
         {{Output::Regulation, Src::Api}},
         Cmd(Op::StartRegulation),
         Reason::None,
         {"start"},
         true,
         true,
         0,
         -1},
        {"api selects a type driving a channel nobody took",
         Src::Api,
         {{Output::Regulation, Src::Api}, {Output::Ch6, Src::Protocol}},
         Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect),
         Reason::None,
         {"select 1"}},
        {"protocol starts a type driving its own channel",
         Src::Protocol,
         {{Output::Regulation, Src::Protocol}, {Output::Ch5, Src::Protocol}},
         Cmd(Op::StartRegulation),
         Reason::None,
         {"start"},
         true,
         true,
         0,
         kFlowControlLowDirect},
    };

    for (const Case& c : cases) {
        FakeLink link;
        // The installed drivers are set before the gate judges anything, since they decide which
        // channels exist for it.
        link.drivers[kDriverTovan] = c.tovan;
        VirtualClock clock;
        BoardState state;
        CommandGate gate(link, state, &clock);
        SafetyLimits limits = TestLimits();
        // Replaces the CH6 limit alone. With 50 the untold 100 Hz that a switch-on brings is too
        // high; with 100 it is exactly allowed.
        if (c.ch6FrequencyLimit > 0)
            limits.maxFrequency[5] = c.ch6FrequencyLimit;
        // As after a connect: everything off, values not told.
        state.ApplySwitchOff(false, false);
        // Written to the state directly, so the type counts as told while neither the wire nor the
        // history shows a command for it.
        if (c.regulationType >= 0)
            state.Apply(Cmd(Op::SelectRegulation, 0, c.regulationType));
        // Limits loaded before the board is there, as at start-up: nothing is lowered.
        link.connected = false;
        gate.SetLimits(limits);
        // Only now does the row's own setting apply; rows with connected = false keep the link
        // down for the submit.
        link.connected = c.connected;
        // The setup itself must succeed: an output that was not taken would make an ownership row
        // test something else.
        for (const auto& [output, owner] : c.owners)
            QVERIFY(gate.TakeOutput(output, owner));

        const Verdict verdict = gate.Submit(c.command, c.source, QStringLiteral("tester"));
        // Holds the row's name and the gate's text, so a failure shows which row it was and why
        // the gate decided so. It is a named variable because constData() points into it.
        const QByteArray what = QByteArray(c.name) + ": " + verdict.text.toUtf8();
        QVERIFY2(verdict.allowed == (c.reason == Reason::None), what.constData());
        QVERIFY2(verdict.reason == c.reason, what.constData());
        // A refusal must always come with a text to show the user.
        QVERIFY2(verdict.allowed || !verdict.text.isEmpty(), c.name);
        // Nothing was sent during the setup, so these are the texts of this one command.
        QCOMPARE(link.Take(), c.wire);
        // Recorded either way, with who asked and the verdict.
        QVERIFY2(!gate.History().empty(), c.name);
        // The newest record is at the back of the history.
        const CommandRecord& last = gate.History().back();
        QCOMPARE(last.source, c.source);
        QCOMPARE(last.sourceName, QStringLiteral("tester"));
        QCOMPARE(last.verdict.allowed, verdict.allowed);
        QCOMPARE(last.text, CommandText(c.command));
        // What went out, or is kept for the switch-on, is what the board is known to have.
        if (verdict.allowed && c.command.op == Op::SetAmplitude)
            QCOMPARE(state.Amplitude(c.command.index), std::optional<int>(c.command.value));
        // The switch-on must show in the state as soon as it is submitted, because later commands
        // are judged by it.
        if (verdict.allowed && c.command.op == Op::ChannelOn)
            QVERIFY2(state.IsChannelOn(c.command.index), c.name);
        if (!verdict.allowed && c.command.op == Op::ChannelOn)
            QVERIFY2(!state.IsChannelOn(c.command.index), c.name);
    }
}

// Three sources hold outputs, and the user's button still has to reach all of them: all-off is not
// subject to ownership. The state has not been told anything here, so the off commands go out even
// for channels not known to be running.
void TestCommandGate::allOffReachesEveryOutputWhoeverOwnsIt() {
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate(link, state, &clock);
    SafetyLimits limits;
    // Limits count valves from 0, while commands and the state count them from 1: entry 1 here is
    // valve 2 in the texts and in ValveOpen(2).
    limits.valveSafeOpen[1] = true;  // valve 2 safe when open
    gate.SetLimits(limits);
    QVERIFY(gate.TakeOutput(Output::Ch1, Src::Timer));
    QVERIFY(gate.TakeOutput(Output::Regulation, Src::Regulation));
    QVERIFY(gate.TakeOutput(Output::Valve1, Src::Protocol));
    QSignalSpy abort(&gate, &CommandGate::protocolAbortRequested);
    link.Take();

    const Verdict verdict = gate.Submit(Cmd(Op::AllOff), Src::Manual, QStringLiteral("button"));
    QVERIFY(verdict.allowed);
    // First the six channels, then the regulation, then the valves. Each valve goes to its safe
    // position, so valve 2 is opened by an all-off.
    QCOMPARE(link.Take(), QStringList({"off 0", "off 1", "off 2", "off 3", "off 4", "off 5", "stop",
                                       "valve 1 closed", "valve 2 open"}));
    // The request to stop the protocol is raised once per all-off, however many outputs are held.
    QCOMPARE(abort.count(), 1);
    for (int c = 0; c < kChannelCount; ++c)
        QCOMPARE(state.ChannelOn(c), std::optional<bool>(false));
    QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));
    QCOMPARE(state.ValveOpen(1), std::optional<bool>(false));
    QCOMPARE(state.ValveOpen(2), std::optional<bool>(true));

    // Without a board nothing goes out, but the runs are still told to stop.
    link.connected = false;
    // Refused for lack of a board, yet the abort count rises to 2, so a protocol does not carry on
    // when the link is gone.
    QVERIFY(!gate.Submit(Cmd(Op::AllOff), Src::Manual).allowed);
    QVERIFY(link.Take().isEmpty());
    QCOMPARE(abort.count(), 2);
    QCOMPARE(gate.History().back().verdict.reason, Reason::NoBoard);
}

// Puts values on the board that the default limits allow, then lowers the limits and looks at what
// the gate sends by itself to get back inside them.
void TestCommandGate::loweredLimitBringsRunningValuesDown() {
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate(link, state, &clock);
    QVERIFY(gate.TakeOutput(Output::Regulation, Src::Regulation));
    // Written into the state directly as the running situation: CH2 at 220 V, its group at 700 Hz,
    // CH6 on. Only the target goes through the gate, and for that the regulation output was taken
    // above.
    state.Apply(Cmd(Op::ChannelOn, 1));
    state.Apply(Cmd(Op::SetAmplitude, 1, 220));
    state.Apply(Cmd(Op::SetFrequency, 0, 700));
    state.Apply(Cmd(Op::ChannelOn, 5));
    QVERIFY(gate.Submit(Cmd(Op::SetRegulationTarget, 0, 1500), Src::Regulation).allowed);
    // Drops the target command, so that only what SetLimits causes is compared.
    link.Take();

    SafetyLimits limits;
    limits.maxAmplitude[1] = 150;
    limits.maxFrequency[2] = 400;  // lowers the whole CH1-CH4 group
    limits.maxAmplitude[5] = 50;   // below the kv-Tovan's lowest amplitude: CH6 stops
    limits.targetCeiling = 1000;
    gate.SetLimits(limits);
    // CH2 comes down from 220 to 150, CH1-CH4 from 700 to 400 because of the limit on CH3, and the
    // target from 1500 to 1000. CH6 cannot run at 50 V, so it is switched off instead of lowered.
    // The channels come first, then the frequency, then the target.
    QCOMPARE(link.Take(),
             QStringList({"amplitude 1 150", "off 5", "frequency 0 400", "target 1000"}));
    // The gate records its corrections under Safety and not under the source that had set the
    // value.
    QCOMPARE(gate.History().back().source, Src::Safety);

    // Raising a limit sends nothing.
    limits.maxAmplitude[1] = 250;
    // CH2 stays at 150 although 250 is allowed again: the earlier 220 is not brought back.
    gate.SetLimits(limits);
    QVERIFY(link.Take().isEmpty());
    // CH6 cannot be switched on below its driver's range.
    QCOMPARE(gate.Submit(Cmd(Op::ChannelOn, 5), Src::Manual).reason, Reason::Limit);
}

// An output belongs to one source at a time, and Manual is the owner when nobody has taken it. To
// change hands it has to be released first.
void TestCommandGate::ownersTakeAndRelease() {
    FakeLink link;
    BoardState state;
    CommandGate gate(link, state);
    QSignalSpy changed(&gate.Owners(), &OutputOwners::ownerChanged);
    QCOMPARE(gate.OwnerOf(Output::Ch5), Src::Manual);
    QVERIFY(gate.TakeOutput(Output::Ch5, Src::Regulation));
    QVERIFY(gate.TakeOutput(Output::Ch5, Src::Regulation));  // again: still its own
    // A second source cannot take over a held output, not even one that would get it if it were
    // free, as the later take by Timer shows.
    QVERIFY(!gate.TakeOutput(Output::Ch5, Src::Timer));
    gate.ReleaseOutput(Output::Ch5, Src::Timer);  // not the holder: no effect
    QCOMPARE(gate.OwnerOf(Output::Ch5), Src::Regulation);
    gate.ReleaseOutput(Output::Ch5, Src::Regulation);
    QCOMPARE(gate.OwnerOf(Output::Ch5), Src::Manual);
    QVERIFY(gate.TakeOutput(Output::Ch5, Src::Timer));
    gate.Owners().ReleaseAll();
    QCOMPARE(gate.OwnerOf(Output::Ch5), Src::Manual);
    // Four real changes: taken by Regulation, released, taken by Timer, released with all. The
    // repeated take, the refused take and the release by a stranger change nothing and give no
    // signal.
    QCOMPARE(changed.count(), 4);
}

void TestCommandGate::historyIsBounded() {
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate(link, state, &clock);
    QSignalSpy recorded(&gate, &CommandGate::commandRecorded);
    // Ten more than fit, so the records named 0 to 9 must have been dropped and the oldest left is
    // the one named 10.
    const int extra = 10;
    for (int i = 0; i < int(CommandGate::kHistorySize) + extra; ++i) {
        // Moves the gate's clock to i milliseconds, so no real time has to pass between the
        // commands.
        clock.AdvanceTo(std::chrono::milliseconds(i));
        gate.Submit(Cmd(Op::ToggleLed), Src::Api, QString::number(i));
    }
    QCOMPARE(gate.History().size(), CommandGate::kHistorySize);
    QCOMPARE(gate.History().front().sourceName, QString::number(extra));
    // The signal comes for each command, also for those whose record has since been dropped, so a
    // listener can keep a longer log than the gate.
    QCOMPARE(recorded.count(), int(CommandGate::kHistorySize) + extra);
}

void TestCommandGate::answersComeBackOnlyForSentCommands() {
    FakeLink link;
    BoardState state;
    CommandGate gate(link, state);
    link.reply = ReplyStatus::SalvaMissing;
    QVERIFY(gate.TakeOutput(Output::Regulation, Src::Regulation));
    Verdict verdict;
    // The verdict is filled in before the call returns, while the future brings the board's
    // answer. An allowed command can therefore still end with a refusal by the board, as it does
    // here.
    QFuture<ReplyStatus> answer = gate.SubmitForReply(
        Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect), Src::Regulation, {}, verdict);
    QVERIFY(verdict.allowed);
    QCOMPARE(answer.result(), ReplyStatus::SalvaMissing);
    QCOMPARE(link.Take(), QStringList{"select 1"});
    // No type was told before this one, so there is none to fall back on and the type stays
    // unknown.
    QVERIFY(!state.RegulationType().has_value());  // refused: not taken

    // Refused: nothing sent, and the answer is there at once, empty.
    answer = gate.SubmitForReply(Cmd(Op::SelectRegulation, 0, kFlowControlLowDirect), Src::Api, {},
                                 verdict);
    QCOMPARE(verdict.reason, Reason::Owner);
    // The future is finished although nothing was sent, so a caller waiting for it does not hang.
    QVERIFY(answer.isFinished());
    QCOMPARE(answer.result(), ReplyStatus::None);
    // A command without an answer gives an empty one as well.
    answer = gate.SubmitForReply(Cmd(Op::ToggleLed), Src::Manual, {}, verdict);
    QVERIFY(verdict.allowed);
    // The LED command was sent, as the wire shows, so ReplyStatus::None does not mean a refusal.
    // The verdict is what tells the two apart.
    QCOMPARE(answer.result(), ReplyStatus::None);
    QCOMPARE(link.Take(), QStringList{"led"});
}

// The link refused a command the gate let through (its queue was full): the
// runs stop, everything goes off, and the reason names the command.
void TestCommandGate::droppedCommandEndsEverythingWithAllOff() {
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate(link, state, &clock);
    QVERIFY(gate.TakeOutput(Output::Ch6, Src::Protocol));
    QSignalSpy abort(&gate, &CommandGate::protocolAbortRequested);
    // HasRoom passes on the state of the link's queue. Both values are tried, and room is restored
    // before the real commands.
    link.room = false;
    QVERIFY(!gate.HasRoom());
    link.room = true;
    QVERIFY(gate.HasRoom());
    // CH6 is off at this point, so the 200 is kept for the switch-on that follows. This is the
    // value the state must still hold after the loss.
    QVERIFY(gate.Submit(Cmd(Op::SetAmplitude, 5, 200), Src::Protocol).allowed);
    QVERIFY(gate.Submit(Cmd(Op::ChannelOn, 5), Src::Protocol).allowed);
    QCOMPARE(abort.count(), 0);
    link.Take();

    // Just one command is refused, so the all-off that follows finds the link accepting again.
    link.refuseNext = 1;
    const BoardCommand lost = Cmd(Op::SetAmplitude, 5, 180);
    const Verdict verdict = gate.Submit(lost, Src::Protocol, QStringLiteral("protocol"));
    // The gate itself had no objection, but the caller must see the command as not carried out.
    QVERIFY(!verdict.allowed);
    QVERIFY2(verdict.text.contains(CommandText(lost)), qPrintable(verdict.text));
    QCOMPARE(abort.count(), 1);
    // The abort request carries the same text as the verdict, so whoever stops the protocol can
    // name the lost command.
    QCOMPARE(abort.at(0).at(0).toString(), verdict.text);
    QCOMPARE(link.Take(), QStringList({"off 0", "off 1", "off 2", "off 3", "off 4", "off 5", "stop",
                                       "valve 1 closed", "valve 2 closed"}));
    // The board never heard of the dropped value.
    QCOMPARE(state.Amplitude(5), std::optional<int>(200));
    // Looked up by its op and not taken from the back, so the test does not depend on whether the
    // all-off or the lost command is recorded last.
    const auto allOff =
        std::find_if(gate.History().begin(), gate.History().end(),
                     [](const CommandRecord& r) { return r.command.op == Op::AllOff; });
    QVERIFY(allOff != gate.History().end());
    // The command came from the protocol, but the all-off runs under Safety, with the reason for
    // the loss as its source name.
    QCOMPARE(allOff->source, Src::Safety);
    QCOMPARE(allOff->sourceName, verdict.text);

    // Taken once: the next command is not blamed for it.
    QVERIFY(gate.Submit(Cmd(Op::ToggleLed), Src::Manual).allowed);
    QCOMPARE(abort.count(), 1);
}

// No display is needed here either; a QCoreApplication gives the event loop that the QTRY_COMPARE
// above relies on.
QTEST_GUILESS_MAIN(TestCommandGate)
#include "tst_command_gate.moc"
