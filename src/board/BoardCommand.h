#pragma once

#include <QString>
#include <cstdint>

#include "board/DeviceTypes.h"

// The words every sender uses to ask the board for something. Pages, the
// Timer page's schedules, the regulation, protocols, the automation interface
// and the safety actions all hand a BoardCommand to the command gate, which
// checks it against the limits and the outputs' owners before the link sends it.

// Who asked.
enum class CommandSource : std::uint8_t {
    Manual,      // the user, on a page or the main window
    Timer,       // a Timer page schedule
    Regulation,  // the Regulation page
    Protocol,    // a protocol run
    Api,         // the automation interface
    Safety,       // alarms, the all-off action, the reconnect
    Calibration,  // a flow calibration measuring a channel's curve
    FlowLoop,     // the host's loop on a channel paired with a sensor
};
constexpr int kCommandSourceCount = 8;

// What a command acts on; each has at most one owner at a time.
enum class Output : std::uint8_t {
    Ch1, Ch2, Ch3, Ch4, Ch5, Ch6,
    Valve1, Valve2,
    Regulation,
};
constexpr int kOutputCount = 9;

struct BoardCommand {
    enum class Op : std::uint8_t {
        ChannelOn,            // index: channel 0..5
        ChannelOff,           // index: channel 0..5
        SetAmplitude,         // index: channel 0..5, value
        SetFrequency,         // index: frequency group 0..2, value
        SetShape,             // index: shape group 0..1, value
        OpenValve,            // index: valve 1..2
        CloseValve,           // index: valve 1..2
        SetFluid,             // value
        StreamOn,             // kind
        StreamOff,            // kind
        SelectRegulation,     // value: FlowControlType
        SetRegulationTarget,  // value
        StartRegulation,
        StopRegulation,
        AllOff,               // every pump off, regulation stopped, valves to their safe position
        ToggleLed,
    };
    Op op = Op::ToggleLed;
    int index = 0;
    int value = 0;
    SensorKind kind = SensorKind::None;
};

// The gate's answer, given at once; a refused command never reaches the wire.
struct Verdict {
    enum class Reason : std::uint8_t { None, Limit, Owner, NoBoard, BadArgument };
    bool allowed = true;
    Reason reason = Reason::None;
    QString text;  // for the user: why it was refused, in a sentence
};
