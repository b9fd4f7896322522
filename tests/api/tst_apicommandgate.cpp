// The interface's way through the real gate: a script drives what nobody has
// taken, for the one command, and never what another sender owns.
#include <QSignalSpy>
#include <QTest>

#include "api/ApiCommandGate.h"
#include "core/CommandGate.h"
#include "core/SafetyFakes.h"

namespace {

using Op = BoardCommand::Op;

// Every command that acts on an output, with each kind of index.
const BoardCommand kCommands[] = {
    {Op::ChannelOn, 0, 0, SensorKind::None},
    {Op::ChannelOff, 4, 0, SensorKind::None},
    {Op::SetAmplitude, 5, 100, SensorKind::None},
    {Op::SetFrequency, 0, 300, SensorKind::None},
    {Op::SetFrequency, 1, 300, SensorKind::None},
    {Op::SetFrequency, 2, 100, SensorKind::None},
    {Op::SetShape, 0, 1, SensorKind::None},
    {Op::SetShape, 1, 2, SensorKind::None},
    {Op::OpenValve, 1, 0, SensorKind::None},
    {Op::CloseValve, 2, 0, SensorKind::None},
    {Op::SelectRegulation, 0, 1, SensorKind::None},
    {Op::SetRegulationTarget, 0, 50, SensorKind::None},
    {Op::StartRegulation, 0, 0, SensorKind::None},
    {Op::StopRegulation, 0, 0, SensorKind::None},
    {Op::SetFluid, 0, 1, SensorKind::None},
    {Op::StreamOn, 0, 0, SensorKind::Pressure},
};

}  // namespace

class TestApiCommandGate : public QObject {
    Q_OBJECT

private slots:
    // With everything free each command goes through and nothing stays taken:
    // the outputs taken are at least those the gate checks.
    void FreeOutputsAreDrivenAndGivenBack() {
        for (const BoardCommand& command : kCommands) {
            FakeLink link;
            BoardState state;
            CommandGate gate(link, state);
            ApiCommandGate api(gate);
            QSignalSpy changed(&state, &BoardState::changed);
            const Verdict v = api.Submit(command, CommandSource::Api, QStringLiteral("api#1"));
            QVERIFY2(v.allowed, qPrintable(CommandText(command) + QStringLiteral(": ") + v.text));
            // On the wire, or kept for the switch-on (an amplitude of a stopped channel).
            QVERIFY2(!link.wire.isEmpty() || changed.count() > 0, qPrintable(CommandText(command)));
            for (int o = 0; o < kOutputCount; ++o)
                QCOMPARE(gate.OwnerOf(static_cast<Output>(o)), CommandSource::Manual);
        }
    }

    // An output a protocol owns refuses the command exactly when the command
    // acts on it, with nothing on the wire, and stays the protocol's.
    void OwnedOutputsRefuseExactlyTheCommandsOnThem() {
        for (const BoardCommand& command : kCommands) {
            for (int o = 0; o < kOutputCount; ++o) {
                const auto output = static_cast<Output>(o);
                FakeLink link;
                BoardState state;
                CommandGate gate(link, state);
                ApiCommandGate api(gate);
                // No regulation type selected: starting it drives no channel.
                state.Apply({Op::SelectRegulation, 0, kFlowControlNone, SensorKind::None});
                QVERIFY(gate.TakeOutput(output, CommandSource::Protocol));
                Verdict v;
                const QFuture<ReplyStatus> answer =
                    api.SubmitForReply(command, CommandSource::Api, QStringLiteral("api#1"), v);
                const bool touched = (ApiCommandGate::Touched(command) & (1u << unsigned(o))) != 0;
                const QString what = CommandText(command) + QStringLiteral(" output %1").arg(o);
                QVERIFY2(v.allowed == !touched, qPrintable(what + QStringLiteral(": ") + v.text));
                if (touched) {
                    QCOMPARE(v.reason, Verdict::Reason::Owner);
                    QVERIFY2(link.wire.isEmpty(), qPrintable(what));
                    QCOMPARE(answer.result(), ReplyStatus::None);
                }
                QCOMPARE(gate.OwnerOf(output), CommandSource::Protocol);
                for (int other = 0; other < kOutputCount; ++other)
                    if (other != o)
                        QCOMPARE(gate.OwnerOf(static_cast<Output>(other)), CommandSource::Manual);
            }
        }
    }

    // The board's answer comes back through the interface's gate.
    void BoardAnswerIsPassedOn() {
        FakeLink link;
        link.reply = ReplyStatus::FlowsensorMissing;
        BoardState state;
        CommandGate gate(link, state);
        ApiCommandGate api(gate);
        Verdict v;
        const QFuture<ReplyStatus> answer = api.SubmitForReply(
            {Op::StreamOn, 0, 0, SensorKind::LiquidFlow}, CommandSource::Api, {}, v);
        QVERIFY(v.allowed);
        QCOMPARE(answer.result(), ReplyStatus::FlowsensorMissing);
    }
};

QTEST_GUILESS_MAIN(TestApiCommandGate)
#include "tst_apicommandgate.moc"
