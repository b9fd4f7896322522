#pragma once

#include <QFuture>
#include <QString>

#include "board/BoardCommand.h"

// The gate's way for the commands the board answers (switching a stream on,
// selecting a regulation): the answer comes later, and a board that refuses
// (a sensor or driver missing) must not be reported as done.
class IReplyGate {
public:
    virtual ~IReplyGate() = default;
    // ReplyStatus::None at once when refused (verdict tells why) or when the board gives no answer.
    virtual QFuture<ReplyStatus> SubmitForReply(const BoardCommand& command, CommandSource source,
                                                const QString& sourceName, Verdict& verdict) = 0;
};
