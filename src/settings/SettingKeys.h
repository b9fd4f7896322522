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

inline QString Numbered(const char* pattern, unsigned n) {
    return QString::asprintf(pattern, n);
}
}  // namespace SettingKeys
