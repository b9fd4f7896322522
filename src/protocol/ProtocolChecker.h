#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "board/DriverRanges.h"
#include "limits/SafetySettings.h"
#include "protocol/Protocol.h"

class IProtocolBoards;

// What the protocol runs against: the board's drivers, the user's safety
// limits (by default only the drivers' ranges) and the quantities the sensor
// slots stream. Every command a run would send is put to the command gate's
// own check with these drivers and limits.
struct ProtocolContext {
    bool driverInstalled[5] = {false, false, false, false, false};  // indexed by PumpDriver
    SafetyLimits limits;
    QSet<SensorKind> streams;
    // The frequency each group's switch-on runs at now, before any step sets
    // one (what the board was told, or what goes out with the switch-on);
    // empty when not known here.
    std::optional<int> groupFrequency[kFrequencyGroupCount];
    // Whether someone can answer an ask step (a run with the window).
    bool canAsk = true;
    // The drive (V) for a flow (µl/min) through a channel's (0..5) curve for
    // the fluid in the line, or none with why; empty: no channel has a curve.
    std::function<std::optional<int>(int channel, double flow, QString* why)> flowDrive;
    // The boards steps may name, each checked against its own context (not
    // owned); nullptr: the run's own board only, and a step naming one is refused.
    const IProtocolBoards* boards = nullptr;
};

struct ProtocolFinding {
    StepPath path;      // empty: the protocol as a whole
    QString where;      // "step 3.2 (repeat > set)"
    QString message;    // what is wrong and what to do
    bool need = false;  // the description's own word on what the protocol needs

    QString Text() const {
        return where.isEmpty() ? message : where + QStringLiteral(": ") + message;
    }
};

// Everything that would stop the protocol from running as written; empty when
// it may run. A plan longer than kMaxPlannedMs is refused too.
QList<ProtocolFinding> CheckProtocol(const Protocol& protocol, const ProtocolContext& context);
// One line for a refusal: the first finding, how many more there are, and
// what the description says the protocol needs.
QString RefusalText(const QList<ProtocolFinding>& findings);
