#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/DeviceTypes.h"

// What the board's reply lines tell the program. Filled only by the parser
// (and by Connect/Disconnect for firmwareDate and driverReportPending).
struct DeviceState {
    std::string rxBuffer;  // received text not yet parsed: an incomplete last line
    double pressure = 0;   // bar
    double flow = 0;       // ml/min
    double gasFlow = 0;    // sccm
    double thermalConductivity = 0;
    double analog1 = 0;  // ADC counts, 12 bit over 5 V
    double analog2 = 0;
    double analog3 = 0;
    std::int32_t firmwareDate = 0;  // yyyymmdd, 0 = not identified
    bool driverReportPending = false;
    bool driverInstalled[5] = {false, false, false, false, false};  // indexed by PumpDriver 1..4
    ReplyStatus replyStatus = ReplyStatus::None;
    // How many values of each kind the parser has read (indexed by SensorKind),
    // so that a reader can tell a fresh value from an old one of the same size.
    std::uint32_t valueCount[kSensorKindCount] = {};
};

// A board that never sends a line end must not grow the buffer without end:
// beyond this many bytes the oldest text of the incomplete line is dropped.
constexpr std::size_t kMaxRxBuffer = 4096;

// Parses one complete line (without its CR LF) into the state.
void ParseLine(std::string_view line, DeviceState& state);

// Appends received text to rxBuffer and parses every complete CR LF line.
void ParseReceived(std::string_view received, DeviceState& state);
