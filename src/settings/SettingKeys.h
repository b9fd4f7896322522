#pragma once

#include <QString>

// Names of the values in the settings key. The numbered ones take a counter
// that starts at 1 (Frequency1, Frequency2, ...).
namespace SettingKeys {
inline constexpr const char kFrequency[] = "Frequency%u";
inline constexpr const char kAmplitude[] = "Amplitude%u";
inline constexpr const char kOffTime[] = "OffTime%u";
inline constexpr const char kOnTime[] = "OnTime%u";
inline constexpr const char kOffFirst[] = "OffFirst%u";
inline constexpr const char kComport[] = "Comport";
inline constexpr const char kDebugMode[] = "Debug mode";

// Safety limits and alarm rules live in a group of their own, so the
// values above keep their names. Alarm keys take the quantity's key
// (Quantities.h), for example "Safety/Alarm/pressure/High".
inline constexpr const char kSafetyMaxAmplitude[] = "Safety/MaxAmplitudeCH%u";
inline constexpr const char kSafetyMaxFrequency[] = "Safety/MaxFrequencyCH%u";
inline constexpr const char kSafetyTargetCeiling[] = "Safety/TargetCeiling";
inline constexpr const char kSafetyValveOpen[] = "Safety/Valve%uSafeOpen";
inline constexpr const char kSafetyStaleMs[] = "Safety/NoDataMs";
inline constexpr const char kSafetyNoDataAction[] = "Safety/NoDataAction";
inline constexpr const char kSafetyPortLostAction[] = "Safety/PortLostAction";
inline constexpr const char kSafetyAlarmLow[] = "Safety/Alarm/%1/Low";
inline constexpr const char kSafetyAlarmHigh[] = "Safety/Alarm/%1/High";
inline constexpr const char kSafetyAlarmHysteresis[] = "Safety/Alarm/%1/Hysteresis";
inline constexpr const char kSafetyAlarmHoldMs[] = "Safety/Alarm/%1/HoldMs";
inline constexpr const char kSafetyAlarmAction[] = "Safety/Alarm/%1/Action";
inline constexpr const char kSafetyAlarmChannels[] = "Safety/Alarm/%1/Channels";

// The session record, a group of its own: the data folder (empty: the user's
// data location) and the most its sessions may take, in megabytes.
inline constexpr const char kRecordDataFolder[] = "Record/DataFolder";
inline constexpr const char kRecordFolderCapMB[] = "Record/FolderCapMB";

// The automation interface: 1 starts it with the program (default 0, off).
inline constexpr const char kApiEnabled[] = "Automation/Enabled";

// The lab network: 1 joins at start (default 0, off); the broker and the
// node's credentials (a password file's name, never a password).
inline constexpr const char kLabEnabled[] = "Lab/Enabled";
inline constexpr const char kLabBroker[] = "Lab/Broker";
inline constexpr const char kLabNode[] = "Lab/Node";
inline constexpr const char kLabCaFile[] = "Lab/CaFile";
inline constexpr const char kLabCertFile[] = "Lab/CertFile";
inline constexpr const char kLabKeyFile[] = "Lab/KeyFile";
inline constexpr const char kLabUser[] = "Lab/User";
inline constexpr const char kLabPasswordFile[] = "Lab/PasswordFile";
inline constexpr const char kLabOperators[] = "Lab/Operators";
inline constexpr const char kLabKeepAlive[] = "Lab/KeepAliveSeconds";

// Flow calibrations: one JSON text per board identity (percent-encoded),
// channel 1..6 and fluid code, and the age after which one reminds.
inline constexpr const char kCalibration[] = "Calibration/%1/CH%2/Fluid%3";
inline constexpr const char kCalibrationMaxAgeDays[] = "Calibration/MaxAgeDays";

// One board's own values (BoardSettingsBackend): the same names under a
// group per board identity, percent-encoded. The known boards: the name the
// user gave each, by identity.
inline constexpr const char kBoardGroup[] = "Boards/%1/";
inline constexpr const char kBoardName[] = "Name";
// The slots' sensor kinds, 1..4 (codes as in the kind list).
inline constexpr const char kSlotKind[] = "Slot%u";

inline QString Numbered(const char* pattern, unsigned n) {
    return QString::asprintf(pattern, n);
}
}  // namespace SettingKeys
