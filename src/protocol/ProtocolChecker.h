#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include "DriverRanges.h"
#include "Protocol.h"

// The safety limits a protocol must stay within, besides the drivers' ranges.
// The owner of the limits (the safety settings) fills this in; by default
// nothing is limited beyond the drivers.
struct ProtocolLimits {
    int maxAmplitude[kChannelCount] = {250, 250, 250, 250, 250, 250};  // per channel, CH1..CH6
    int maxFrequency[kChannelCount] = {800, 800, 800, 800, 800, 800};  // per channel, CH1..CH6
    int maxRegulationTarget = 100000;                                  // ceiling of any target
};

// What the protocol runs against: the board's drivers, the limits and the
// quantities the sensor slots stream.
struct ProtocolContext {
    bool driverInstalled[5] = {false, false, false, false, false};  // indexed by PumpDriver
    ProtocolLimits limits;
    QSet<SensorKind> streams;
    // Whether someone can answer an ask step (a run with the window).
    bool canAsk = true;
};

struct ProtocolFinding {
    StepPath path;    // empty: the protocol as a whole
    QString where;    // "step 3.2 (repeat > set)"
    QString message;  // what is wrong and what to do

    QString Text() const {
        return where.isEmpty() ? message : where + QStringLiteral(": ") + message;
    }
};

// Everything that would stop the protocol from running as written; empty when
// it may run.
QList<ProtocolFinding> CheckProtocol(const Protocol& protocol, const ProtocolContext& context);
