#pragma once

#include <cstdint>

// Codes shared by the device link and the pages. The numbers are part of the
// board protocol and of the combo box item order, so they must not move.

enum class ReplyStatus : std::uint16_t {
    None = 0,
    Ok = 1,
    Fail = 2,
    SalvaMissing = 3,
    FlowsensorMissing = 4,
    TovanMissing = 5,
    AltisMissing = 6,
};

// Sensor slot kinds; the code is also the item index of every slot combo box.
enum class SensorKind : int {
    None = 0,
    LiquidFlow = 1,
    Pressure = 2,
    ThermConduct = 3,
    Analog1 = 4,
    Analog2 = 5,
    Analog3 = 6,
    GasFlow = 7,
};
constexpr int kSensorKindCount = 8;

// Pump driver models as the board reports them; the number is the argument of
// the pages' OnDriverInstalled.
enum PumpDriver : int {
    kDriverNone = 0,
    kDriverAltis4 = 1,  // CH1 to CH4
    kDriverAltis = 2,   // CH5
    kDriverSalva = 3,   // CH5
    kDriverTovan = 4,   // CH6
};

// Regulation types; the value is also the Regulation page's selector index.
enum FlowControlType : int {
    kFlowControlNone = 0,
    kFlowControlLowDirect = 1,
    kFlowControlHighDirect = 2,
    kFlowControlIndirect = 3,
    kFlowControlVolume = 4,
};

constexpr int kChannelCount = 6;         // CH1..CH6, index 0..5
constexpr int kFrequencyGroupCount = 3;  // 0: CH1-CH4, 1: CH5, 2: CH6
