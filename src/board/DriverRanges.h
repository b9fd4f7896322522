#pragma once

#include "board/DeviceTypes.h"

// What the installed pump drivers allow. The Control page prepares its rows
// with these; the command gate, the protocol checker and the automation
// interface check values against them.

struct ValueRange {
    int minimum = 0;
    int maximum = -1;  // maximum < minimum: no value is allowed (no driver)
    constexpr bool Contains(int v) const { return v >= minimum && v <= maximum; }
    constexpr bool IsEmpty() const { return maximum < minimum; }
};

// Ranges as prepared; the kv-Salva on CH5 changes the CH5 rows.
constexpr ValueRange kFrequencyRange[kFrequencyGroupCount] = {{50, 800}, {50, 800}, {1, 200}};
constexpr ValueRange kAmplitudeRange[kChannelCount] = {{1, 250}, {1, 250}, {1, 250},
                                                       {1, 250}, {1, 250}, {80, 250}};
constexpr ValueRange kSalvaFrequencyRange = {8, 800};
constexpr ValueRange kSalvaAmplitudeRange = {1, 150};

// installed is indexed by PumpDriver 1..4 (as DeviceState::driverInstalled).
inline bool ChannelInstalled(const bool installed[5], int channel) {
    if (channel >= 0 && channel < 4)
        return installed[kDriverAltis4];
    if (channel == 4)
        return installed[kDriverAltis] || installed[kDriverSalva];
    if (channel == 5)
        return installed[kDriverTovan];
    return false;
}

inline ValueRange AmplitudeRangeFor(const bool installed[5], int channel) {
    if (!ChannelInstalled(installed, channel))
        return {};
    if (channel == 4 && installed[kDriverSalva])
        return kSalvaAmplitudeRange;
    return kAmplitudeRange[channel];
}

inline ValueRange FrequencyRangeFor(const bool installed[5], int group) {
    switch (group) {
        case 0:
            return installed[kDriverAltis4] ? kFrequencyRange[0] : ValueRange{};
        case 1:
            if (installed[kDriverSalva])  // reported after the kv-Altis, it wins
                return kSalvaFrequencyRange;
            return installed[kDriverAltis] ? kFrequencyRange[1] : ValueRange{};
        case 2:
            return installed[kDriverTovan] ? kFrequencyRange[2] : ValueRange{};
        default:
            return {};
    }
}

// The pump channel (0..5) that a regulation type drives on the board, -1 for none.
constexpr int RegulationDrivenChannel(int regulationType) {
    switch (regulationType) {
        case kFlowControlLowDirect:
        case kFlowControlIndirect:
        case kFlowControlVolume:
            return 4;  // CH5
        case kFlowControlHighDirect:
            return 5;  // CH6
        default:
            return -1;
    }
}

// The frequency group of a pump channel (0..5): CH1-CH4, CH5, CH6.
constexpr int FrequencyGroupOfChannel(int channel) {
    return channel < 4 ? 0 : channel == 4 ? 1 : 2;
}

// Whether the board's answer to a regulation type's selection refused it: only
// its complaint about the flow sensor or the driver that the type needs does.
// Any other answer, or none within the wait, counts as switched over.
constexpr bool RegulationRefused(int regulationType, ReplyStatus status) {
    return status == ReplyStatus::FlowsensorMissing ||
           (status == ReplyStatus::SalvaMissing &&
            (regulationType == kFlowControlLowDirect || regulationType == kFlowControlVolume)) ||
           (status == ReplyStatus::TovanMissing && regulationType == kFlowControlHighDirect) ||
           (status == ReplyStatus::AltisMissing && regulationType == kFlowControlIndirect);
}
