#pragma once

#include <QString>

#include "DeviceTypes.h"
#include "ReplyParser.h"

// The streamed quantities in the units the user sees: the sensor panel, the
// alarms, protocols, the session record and the automation interface all use
// these, so a threshold means the same number everywhere.

inline double QuantityValue(const DeviceState& state, SensorKind kind) {
    switch (kind) {
        case SensorKind::LiquidFlow:
            return state.flow * 1000.0;  // ml/min on the wire, ul/min shown
        case SensorKind::Pressure:
            return state.pressure * 1000.0;  // bar on the wire, mbar shown
        case SensorKind::ThermConduct:
            return state.thermalConductivity;
        case SensorKind::Analog1:
            return state.analog1 * 5.0 / 4096.0;  // 12-bit counts over 5 V
        case SensorKind::Analog2:
            return state.analog2 * 5.0 / 4096.0;
        case SensorKind::Analog3:
            return state.analog3 * 5.0 / 4096.0;
        case SensorKind::GasFlow:
            return state.gasFlow;
        default:
            return 0.0;
    }
}

// Unit as shown; empty for the thermal conductivity, which the board gives raw.
inline QString QuantityUnit(SensorKind kind) {
    switch (kind) {
        case SensorKind::LiquidFlow:
            return QStringLiteral("ul/min");
        case SensorKind::Pressure:
            return QStringLiteral("mbar");
        case SensorKind::Analog1:
        case SensorKind::Analog2:
        case SensorKind::Analog3:
            return QStringLiteral("V");
        case SensorKind::GasFlow:
            return QStringLiteral("sccm");
        default:
            return {};
    }
}

// Stable names for files, settings and the automation interface.
inline QString QuantityKey(SensorKind kind) {
    static const char* const kKeys[kSensorKindCount] = {
        "none", "flow", "pressure", "conductivity", "analog1", "analog2", "analog3", "gasFlow"};
    const int k = static_cast<int>(kind);
    return k >= 0 && k < kSensorKindCount ? QString::fromLatin1(kKeys[k]) : QString();
}

// SensorKind::None for an unknown key.
inline SensorKind QuantityFromKey(const QString& key) {
    for (int k = 1; k < kSensorKindCount; ++k) {
        if (QuantityKey(static_cast<SensorKind>(k)) == key) {
            return static_cast<SensorKind>(k);
        }
    }
    return SensorKind::None;
}

// A pump driver's name as the window and the record show it; empty for none.
inline QString DriverName(int driver) {
    switch (driver) {
        case kDriverAltis4:
            return QStringLiteral("kv-Altis4");
        case kDriverAltis:
            return QStringLiteral("kv-Altis");
        case kDriverSalva:
            return QStringLiteral("kv-Salva");
        case kDriverTovan:
            return QStringLiteral("kv-Tovan");
        default:
            return {};
    }
}
