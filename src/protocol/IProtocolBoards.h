#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "board/ICommandGate.h"
#include "protocol/IQuantityReader.h"
#include "protocol/ProtocolChecker.h"

// The boards a protocol's steps may name ("board": "left"), as the program
// knows them; the run's own board is among them under its own name. A run
// drives each through that board's own gate, so its owners and limits apply,
// and reads its conditions through that board's own reader.
class IProtocolBoards {
public:
    struct Board {
        QString name;  // as the program spells it
        ICommandGate* gate = nullptr;
        IQuantityReader* reader = nullptr;
        bool own = false;  // the run's own board, named
    };

    virtual ~IProtocolBoards() = default;
    // The board a step's name means; none when no board has that name.
    virtual std::optional<Board> Find(const QString& name) const = 0;
    // What that board offers now (drivers, limits, streams, curves), for the
    // check; only asked for a name Find knows.
    virtual ProtocolContext ContextOf(const QString& name) const = 0;
    // Every board's name, for messages and the step form.
    virtual QStringList Names() const = 0;
};
