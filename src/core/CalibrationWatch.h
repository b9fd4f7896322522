#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/AlarmMonitor.h"
#include "flow/CalibrationStore.h"

// Watches a calibrated channel while it runs alone: when the live flow stays
// outside its curve's band for kHoldMs it reports a warning (air, a blockage,
// another fluid, or a curve that no longer fits), and once per board,
// channel and fluid a curve older than the set age reminds to measure again.
// Curves are read from the store when first needed and again after a save.
class CalibrationWatch {
public:
    static constexpr qint64 kHoldMs = 5000;

    using Report = std::function<void(SafetyAlarm::Kind, AlarmAction, const QString&)>;
    explicit CalibrationWatch(Report report);

    // What runs: the one channel on, its amplitude, its group's frequency and
    // the board's fluid.
    struct Drive {
        int channel = 0;
        int amplitude = 0;
        int frequency = 0;
        int fluid = 0;
        bool operator==(const Drive&) const = default;
    };
    // One refresh. No drive: nothing a curve can tell (several channels or
    // none on, the regulation running, a calibration measuring). flow: the
    // newest flow reading in µl/min, if one came since the last refresh.
    void Check(const QString& identity, std::optional<Drive> drive, std::optional<double> flow,
               qint64 nowMs, const QDateTime& utcNow);
    // A new board, or none: the reminders are given again.
    void Reset();

private:
    const Calibration* Lookup(const QString& identity, int channel, int fluid);

    Report m_report;
    using Key = std::tuple<QString, int, int>;
    std::map<Key, std::optional<Calibration>> m_curves;
    quint64 m_generation = 0;
    std::set<Key> m_reminded;
    std::optional<int> m_maxAgeDays;
    std::optional<Drive> m_drive;
    qint64 m_outSinceMs = -1;
    bool m_raised = false;
};
