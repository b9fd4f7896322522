#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

#include "board/DeviceTypes.h"

// What an alarm does when it trips, from the mildest up.
enum class AlarmAction : std::uint8_t {
    Note,          // event history and error log only
    Warn,          // and a banner that stays until acknowledged
    ChannelsOff,   // and the rule's channels off
    AllOff,        // and every output to its safe state
    AllBoardsOff,  // and every output of every board in the program
};
constexpr int kAlarmActionCount = 5;
QString AlarmActionName(AlarmAction action);

// Limits the gate holds every command to, on top of the drivers' ranges.
struct SafetyLimits {
    static constexpr int kDefaultTargetCeiling = 100000;

    SafetyLimits();
    int maxAmplitude[kChannelCount];
    int maxFrequency[kChannelCount];
    int targetCeiling = kDefaultTargetCeiling;
    bool valveSafeOpen[2] = {false, false};  // closed unless the user says otherwise

    // A frequency group serves several channels: the lowest of their limits.
    int FrequencyLimit(int group) const;
};

// The highest values any installed driver allows; a limit never exceeds them.
int DriverMaxAmplitude(int channel);
int DriverMaxFrequency(int channel);

struct AlarmRule {
    static constexpr int kDefaultHoldMs = 500;

    bool hasLow = false;
    bool hasHigh = false;
    double low = 0;
    double high = 0;
    double hysteresis = 0;  // a tripped side clears this far back inside
    int holdMs = kDefaultHoldMs;
    AlarmAction action = AlarmAction::Warn;
    std::uint8_t channels = 0;  // bit c: CHc+1, for ChannelsOff

    bool IsArmed() const { return hasLow || hasHigh; }
};

struct AlarmSettings {
    static constexpr int kDefaultNoDataMs = 2000;

    AlarmRule rules[kSensorKindCount];  // indexed by SensorKind; [0] unused
    int noDataMs = kDefaultNoDataMs;
    AlarmAction noDataAction = AlarmAction::Warn;
    std::uint8_t noDataChannels = 0;
    AlarmAction portLostAction = AlarmAction::AllOff;
};

// Bring values into order: what is out of range goes back to its default.
// Each returns one line per value replaced, for the trace.
QStringList SanitizeLimits(SafetyLimits& limits);
QStringList SanitizeAlarms(AlarmSettings& alarms);

// Read from and write to the settings store's Safety group. Loading starts
// from the defaults; a value of the wrong type or out of range falls back to
// its default with a trace line.
// board: the identity of the board whose own limits and alarms these are
// (BoardSettingsBackend); empty: the program's.
void LoadSafetyLimits(SafetyLimits& limits, const QString& board = {});
void SaveSafetyLimits(const SafetyLimits& limits, const QString& board = {});
void LoadAlarmSettings(AlarmSettings& alarms, const QString& board = {});
void SaveAlarmSettings(const AlarmSettings& alarms, const QString& board = {});
