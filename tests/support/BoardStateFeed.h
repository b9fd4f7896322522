#pragma once

// A BoardState kept for the page tests as the core keeps it: from every
// command the gate let through (a switch-on with the group's frequency and
// the amplitude it brings along), forgotten when a connect begins or the
// board goes, and all off once a board is connected.
#include <QObject>

#include "BoardState.h"
#include "CommandGate.h"
#include "DeviceLink.h"
#include "LinkCommands.h"

class BoardStateFeed {
public:
    BoardStateFeed(BoardState& state, CommandGate& gate, CDeviceLink& link) {
        QObject::connect(&gate, &CommandGate::commandRecorded, &state,
                         [&state, &gate](const CommandRecord& record) {
                             if (!record.verdict.allowed)
                                 return;
                             const BoardCommand& command = record.command;
                             if (command.op == BoardCommand::Op::ChannelOn) {
                                 const int c = command.index;
                                 const int group = c < 4 ? 0 : c - 3;
                                 state.Apply({BoardCommand::Op::SetFrequency, group,
                                              gate.Link().Frequency(group), SensorKind::None});
                                 state.Apply({BoardCommand::Op::SetAmplitude, c,
                                              gate.Link().Amplitude(c), SensorKind::None});
                             }
                             state.Apply(command);
                         });
        QObject::connect(&link, &CDeviceLink::connectingChanged, &state, [&state](bool connecting) {
            if (connecting)
                state.Forget();
        });
        QObject::connect(&link, &CDeviceLink::connected, &state, [&state, &gate] {
            state.ApplySwitchOff(gate.Limits().valveSafeOpen[0], gate.Limits().valveSafeOpen[1]);
        });
        QObject::connect(&link, &CDeviceLink::disconnected, &state, &BoardState::Forget);
        QObject::connect(&link, &CDeviceLink::portLost, &state, &BoardState::Forget);
    }
};
