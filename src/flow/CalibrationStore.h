#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "flow/FlowCurve.h"

// The fluids the board knows (its fluid setting); a calibration holds for one.
enum class Fluid : int { Water = 0, Ipa = 1 };
constexpr int kFluidCount = 2;
QString FluidName(int fluid);  // "water", "IPA"; empty for an unknown one

struct Calibration {
    FlowCurve curve;
    QDateTime measuredAt;  // UTC
};

// Calibrations in the settings store, one JSON text per board identity,
// channel (0..5) and fluid, with the date they were measured.
class CalibrationStore {
public:
    static constexpr int kDefaultMaxAgeDays = 30;

    static std::optional<Calibration> Load(const QString& identity, int channel, int fluid);
    // False when the key is refused (no identity, channel or fluid out of
    // range) or the store cannot be written.
    static bool Save(const QString& identity, int channel, int fluid,
                     const Calibration& calibration);
    static bool Remove(const QString& identity, int channel, int fluid);
    // The name of the value; empty when the key is refused.
    static QString Key(const QString& identity, int channel, int fluid);
    // Counts the saves and removals of this process, so that whoever keeps
    // curves read earlier knows to read them again.
    static quint64 Generation();

    // After this many days a calibration reminds to be measured again.
    static int MaxAgeDays();
    static void SetMaxAgeDays(int days);
    static bool IsOld(const Calibration& calibration, const QDateTime& now, int maxAgeDays);
};
