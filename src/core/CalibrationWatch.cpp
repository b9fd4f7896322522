/*
 * Compares the measured flow of a single running channel with its stored curve and reports an old
 * calibration or a lasting deviation. Check runs once per refresh and stops at the first step that
 * leaves nothing to judge: no drive, no curve, a drive outside the curve, no new reading. The hold
 * timer and the raised mark belong to the current Drive and start over when it changes.
 */
#include "core/CalibrationWatch.h"

#include <cmath>

CalibrationWatch::CalibrationWatch(Report report) : m_report(std::move(report)) {}

void CalibrationWatch::Reset() {
    m_curves.clear();
    m_reminded.clear();
    m_maxAgeDays.reset();
    m_drive.reset();
    m_outSinceMs = -1;
    m_raised = false;
}

// Caches missing calibrations as empty entries too, so the store is not asked on every refresh.
// The result points into m_curves and holds only until a later Lookup or Reset clears the map.
const Calibration* CalibrationWatch::Lookup(const QString& identity, int channel, int fluid) {
    if (m_generation != CalibrationStore::Generation()) {
        m_generation = CalibrationStore::Generation();
        m_curves.clear();
        m_maxAgeDays.reset();
    }
    const Key key{identity, channel, fluid};
    auto it = m_curves.find(key);
    if (it == m_curves.end())
        it = m_curves.emplace(key, CalibrationStore::Load(identity, channel, fluid)).first;
    return it->second ? &*it->second : nullptr;
}

void CalibrationWatch::Check(const QString& identity, std::optional<Drive> drive,
                             std::optional<double> flow, qint64 nowMs, const QDateTime& utcNow) {
    if (!drive || identity.isEmpty()) {
        m_drive.reset();
        m_outSinceMs = -1;
        m_raised = false;
        return;
    }
    if (drive != m_drive) {
        m_drive = drive;
        m_outSinceMs = -1;
        m_raised = false;
    }
    const Calibration* calibration = Lookup(identity, drive->channel, drive->fluid);
    if (calibration == nullptr)
        return;
    const QString channel = QStringLiteral("CH%1").arg(drive->channel + 1);
    const QString fluid = FluidName(drive->fluid);

    const Key key{identity, drive->channel, drive->fluid};
    if (!m_maxAgeDays)
        m_maxAgeDays = CalibrationStore::MaxAgeDays();
    // Comes before the range check, so the reminder is given even at a drive the curve does not
    // cover.
    if (!m_reminded.count(key) && CalibrationStore::IsOld(*calibration, utcNow, *m_maxAgeDays)) {
        m_reminded.insert(key);
        m_report(SafetyAlarm::Kind::CalibrationOld, AlarmAction::Note,
                 QStringLiteral("%1's flow calibration for %2 is %3 days old; measure it again "
                                "in the calibration wizard.")
                     .arg(channel, fluid)
                     .arg(calibration->measuredAt.daysTo(utcNow)));
    }

    const FlowCurve& curve = calibration->curve;
    // The curve tells nothing of another frequency or beyond its measured range.
    if (std::abs(curve.FrequencyHz() - drive->frequency) > 0.5 ||
        drive->amplitude < curve.MinDrive() || drive->amplitude > curve.MaxDrive()) {
        m_outSinceMs = -1;
        return;
    }
    // Without a new reading the hold time keeps running, and the next reading decides.
    if (!flow)
        return;
    const double expected = curve.FlowAt(drive->amplitude);
    if (std::abs(*flow - expected) <= curve.Band()) {
        m_outSinceMs = -1;
        m_raised = false;
        return;
    }
    // With 100 expected and a band of 10, 111 at 0 ms starts the wait and 112 at 5000 ms reports;
    // 105 in between would have ended it. Later readings outside stay silent until one falls
    // inside or the drive changes.
    if (m_outSinceMs < 0)
        m_outSinceMs = nowMs;
    if (m_raised || nowMs - m_outSinceMs < kHoldMs)
        return;
    m_raised = true;
    m_report(SafetyAlarm::Kind::OffCurve, AlarmAction::Warn,
             QStringLiteral("%1 pumps %2 µl/min where its %3 curve gives %4 ± %5 µl/min at %6 V, "
                            "%7 Hz, for %8 s: check for air or a blockage in the line and the "
                            "fluid setting, or measure the curve again.")
                 .arg(channel)
                 .arg(*flow, 0, 'f', 1)
                 .arg(fluid)
                 .arg(expected, 0, 'f', 1)
                 .arg(curve.Band(), 0, 'f', 1)
                 .arg(drive->amplitude)
                 .arg(drive->frequency)
                 .arg((nowMs - m_outSinceMs) / 1000.0, 0, 'f', 1));
}
