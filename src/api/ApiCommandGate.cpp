/*
 * Lets a sender drive an output that stands at Manual for the length of one command. Each
 * submission works out which outputs the command touches, takes those still at Manual, passes the
 * command to the wrapped gate and hands them back before returning. Ownership lives in that gate;
 * this class keeps no state between calls.
 */
#include "api/ApiCommandGate.h"

#include "board/DriverRanges.h"
#include "core/CommandGate.h"

unsigned ApiCommandGate::Touched(const BoardCommand& command) {
    unsigned touched = TouchedOutputs(command);
    // A regulation type drives its pump channel: taken with it for the call.
    if (command.op == BoardCommand::Op::SelectRegulation) {
        // A negative channel means the type drives no pump, and shifting by it would be undefined.
        const int driven = RegulationDrivenChannel(command.value);
        if (driven >= 0)
            touched |= 1u << unsigned(driven);
    }
    return touched;
}

Verdict ApiCommandGate::Submit(const BoardCommand& command, CommandSource source,
                               const QString& sourceName) {
    Verdict verdict;
    SubmitForReply(command, source, sourceName, verdict);
    return verdict;
}

// Submit comes through here too and drops the future, keeping only the verdict.
QFuture<ReplyStatus> ApiCommandGate::SubmitForReply(const BoardCommand& command,
                                                    CommandSource source, const QString& sourceName,
                                                    Verdict& verdict) {
    const unsigned touched = Touched(command);
    unsigned taken = 0;
    for (int o = 0; o < kOutputCount; ++o) {
        const auto output = static_cast<Output>(o);
        if ((touched & (1u << unsigned(o))) != 0 &&
            m_gate.OwnerOf(output) == CommandSource::Manual && m_gate.TakeOutput(output, source))
            taken |= 1u << unsigned(o);
    }
    // An output another sender owns stays its own: the gate refuses and says whose it is.
    QFuture<ReplyStatus> answer = m_gate.SubmitForReply(command, source, sourceName, verdict);
    // Only outputs recorded in taken go back, so one that source already owned stays owned. This
    // happens once the gate has returned, without waiting for the reply in the future.
    for (int o = 0; o < kOutputCount; ++o)
        if ((taken & (1u << unsigned(o))) != 0)
            m_gate.ReleaseOutput(static_cast<Output>(o), source);
    return answer;
}

bool ApiCommandGate::TakeOutput(Output output, CommandSource owner) {
    return m_gate.TakeOutput(output, owner);
}

void ApiCommandGate::ReleaseOutput(Output output, CommandSource owner) {
    m_gate.ReleaseOutput(output, owner);
}

CommandSource ApiCommandGate::OwnerOf(Output output) const {
    return m_gate.OwnerOf(output);
}
