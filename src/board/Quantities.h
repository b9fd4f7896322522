#pragma once

#include <QString>
#include <string_view>

#include "board/DeviceTypes.h"
#include "board/ReplyParser.h"

// Each streamed quantity described once: what the board sends, how it is
// switched, and how the program shows, files and names it. The sensor panel,
// the alarms, protocols, the session record, the data log and the automation
// interface all read this table, so a threshold means the same number
// everywhere and a name is the same on every screen.
struct Quantity {
    SensorKind kind;
    const char* key;               // files, settings, protocols and the automation interface
    const char* label;             // as the sensor panel lists it
    const char* unit;              // as shown; empty for the board's raw number
    int decimals;                  // digits after the point in the sensor panel
    double wireScale;              // shown value = the board's number times this
    double DeviceState::*field;    // where the reply parser keeps the board's number
    std::string_view replyPrefix;  // the board's reply token before the number
    const char* streamOn;          // the board's commands; none for NONE
    const char* streamOff;
    bool acknowledged;          // the board answers a switch with a status; else it is drained
    const char* logLabel;       // the data log's column title, tab included
    const char* notResponding;  // when the board refuses the switch-on; empty if it never answers
};

// Indexed by SensorKind; the codes are also the slot combo boxes' item order.
inline constexpr Quantity kQuantities[kSensorKindCount] = {
    {SensorKind::None, "none", "NONE", "", 0, 0.0,  // a slot with nothing chosen
     nullptr, "", nullptr, nullptr, false, "NONE\t", ""},
    {SensorKind::LiquidFlow, "flow", "Liquid Flow", "ul/min", 0, 1000.0,  // ml/min on the wire
     &DeviceState::flow, "V=", "DFON", "DFOFF", true, "Liq. Flow [ul/min]\t",
     "Flowsensor not responsive."},
    {SensorKind::Pressure, "pressure", "Pressure", "mbar", 0, 1000.0,  // bar on the wire
     &DeviceState::pressure, "p=", "DPON", "DPOFF", true, "Pressure [mbar]\t",
     "Pressuresensor not responsive."},
    {SensorKind::ThermConduct, "conductivity", "Therm. Conduct.", "", 0, 1.0,
     &DeviceState::thermalConductivity, "TC=", "DCON", "DCOFF", true, "Therm. Conductivity []\t",
     "Thermal Conductivity Sensor not responsive."},
    // 12-bit counts over 5 V
    {SensorKind::Analog1, "analog1", "Analog 1", "V", 2, 5.0 / 4096.0, &DeviceState::analog1,
     "A1=", "DA1ON", "DA1OFF", false, "Analog 1 [V]\t", ""},
    {SensorKind::Analog2, "analog2", "Analog 2", "V", 2, 5.0 / 4096.0, &DeviceState::analog2,
     "A2=", "DA2ON", "DA2OFF", false, "Analog 2 [V]\t", ""},
    {SensorKind::Analog3, "analog3", "Analog 3", "V", 2, 5.0 / 4096.0, &DeviceState::analog3,
     "A3=", "DA3ON", "DA3OFF", false, "Analog 3 [V]\t", ""},
    {SensorKind::GasFlow, "gasFlow", "Gas Flow", "sccm", 0, 1.0, &DeviceState::gasFlow,
     "G=", "DGON", "DGOFF", false, "Gas Flow [sccm]\t", ""},
};

static_assert(
    [] {
        for (int k = 0; k < kSensorKindCount; ++k) {
            if (static_cast<int>(kQuantities[k].kind) != k) {
                return false;
            }
        }
        return true;
    }(),
    "kQuantities is indexed by SensorKind");

constexpr bool IsQuantity(SensorKind kind) {
    const int k = static_cast<int>(kind);
    return k > 0 && k < kSensorKindCount;
}

// The row of a kind; NONE's row for a code outside the table.
constexpr const Quantity& QuantityOf(SensorKind kind) {
    const int k = static_cast<int>(kind);
    return kQuantities[k >= 0 && k < kSensorKindCount ? k : 0];
}

// The board's number of a kind in the unit shown; 0 for NONE.
inline double QuantityValue(const DeviceState& state, SensorKind kind) {
    const Quantity& q = QuantityOf(kind);
    return q.field != nullptr ? state.*q.field * q.wireScale : 0.0;
}

// Unit as shown; empty for the thermal conductivity, which the board gives raw.
inline QString QuantityUnit(SensorKind kind) {
    return QString::fromLatin1(QuantityOf(kind).unit);
}

// The name every screen shows, as the sensor panel lists it.
inline QString QuantityLabel(SensorKind kind) {
    return QString::fromLatin1(QuantityOf(kind).label);
}

// Stable names for files, settings and the automation interface.
inline QString QuantityKey(SensorKind kind) {
    const int k = static_cast<int>(kind);
    return k >= 0 && k < kSensorKindCount ? QString::fromLatin1(kQuantities[k].key) : QString();
}

// SensorKind::None for an unknown key (and for "none").
inline SensorKind QuantityFromKey(const QString& key) {
    for (int k = 1; k < kSensorKindCount; ++k) {
        if (key == QLatin1StringView(kQuantities[k].key)) {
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
