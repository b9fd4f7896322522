#pragma once

#include <QString>

#include "board/BoardCommand.h"

// What senders that are not pages see of the gate (protocol runner,
// automation interface). The gate implements it.
class ICommandGate {
public:
    virtual ~ICommandGate() = default;
    // Checks and, if allowed, queues the command on the link. sourceName tells
    // senders of one source apart (the API connection's name, say).
    virtual Verdict Submit(const BoardCommand& command, CommandSource source,
                           const QString& sourceName = {}) = 0;
    // Ownership: a sender takes outputs before it drives them and gives them
    // back when done. Taking an output owned by another sender fails.
    virtual bool TakeOutput(Output output, CommandSource owner) = 0;
    virtual void ReleaseOutput(Output output, CommandSource owner) = 0;
    virtual CommandSource OwnerOf(Output output) const = 0;  // Manual when nobody took it
    // Whether the board's link takes more commands without a long backlog.
    // Senders that can wait (a protocol run) send only then; a gate without a
    // queue behind it always has room.
    virtual bool HasRoom() const { return true; }
};
