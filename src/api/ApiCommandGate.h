#pragma once

#include "api/ApiDispatcher.h"
#include "board/BoardCommand.h"
#include "board/ICommandGate.h"

class CommandGate;

// The gate as the automation interface uses it. A script acts as the user at
// the window does: it may drive an output nobody has taken, for the one
// command, and is refused where a schedule, the regulation or a protocol owns
// it. It never keeps an output, so the window can always switch off what a
// script switched on (and a script that vanishes leaves nothing locked).
class ApiCommandGate : public ICommandGate, public IReplyGate {
public:
    explicit ApiCommandGate(CommandGate& gate) : m_gate(gate) {}

    Verdict Submit(const BoardCommand& command, CommandSource source,
                   const QString& sourceName = {}) override;
    bool TakeOutput(Output output, CommandSource owner) override;
    void ReleaseOutput(Output output, CommandSource owner) override;
    CommandSource OwnerOf(Output output) const override;
    QFuture<ReplyStatus> SubmitForReply(const BoardCommand& command, CommandSource source,
                                        const QString& sourceName, Verdict& verdict) override;

    // The outputs a command acts on, as a bit set over Output (the gate's own rule).
    static unsigned Touched(const BoardCommand& command);

private:
    CommandGate& m_gate;
};
