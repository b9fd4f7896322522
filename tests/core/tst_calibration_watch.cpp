// The check of a calibrated channel's live flow against its curve, and the
// reminder of an old curve, on a timeline of refreshes.
#include <QTemporaryDir>
#include <QtTest>

#include "core/CalibrationWatch.h"
#include "settings/SettingsStore.h"

namespace {

const QString kBoard = QStringLiteral("/run/user/0/pulsaverde-ports/SIM1");
// A fixed present, handed to Check with every refresh, so the age of a curve does not depend on
// the day the test runs.
const QDateTime kNow = QDateTime(QDate(2026, 6, 1), QTime(9, 0), Qt::UTC);

// CH1, water, 300 Hz: 1000 µl/min at 100 V, 2000 at 200 V; band 40.
Calibration Curve(int ageDays) {
    // The points lie on a line of 10 µl/min per volt, so 150 V should give 1500. With the band of
    // 40, a reading of 1520 is on the curve and 1200 is off it.
    auto curve = FlowCurve::Fit({{50, 500}, {100, 1000}, {150, 1500}, {200, 2000}}, nullptr);
    Q_ASSERT(curve);
    curve->SetFrequencyHz(300);
    return {*curve, kNow.addDays(-ageDays)};
}

// One call of Check. The two marked values stand for a missing drive and a missing reading, which
// the test turns into empty optionals.
struct Refresh {
    qint64 ms;
    int amplitude;  // 0: no drive
    int frequency;
    double flow;  // < 0: no reading this time
};
using Timeline = QList<Refresh>;

// Every 100 ms from..to, the same drive and reading.
Timeline Span(qint64 from, qint64 to, int amplitude, int frequency, double flow) {
    Timeline t;
    // Both ends are included, so a span that follows one ending at 3000 has to start at 3100.
    for (qint64 ms = from; ms <= to; ms += 100)
        t.append({ms, amplitude, frequency, flow});
    return t;
}

}  // namespace

Q_DECLARE_METATYPE(Timeline)

class TestCalibrationWatch : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Owned here, while the settings code is handed the bare pointer. It must therefore stay alive
    // until cleanup has taken the pointer back.
    std::unique_ptr<CQSettingsBackend> m_ini;

private slots:
    // Runs before every test and every data row. Deleting the file first means that no curve saved
    // by an earlier row is found.
    void init() {
        QVERIFY(m_dir.isValid());
        QFile::remove(m_dir.filePath(QStringLiteral("s.ini")));
        m_ini = std::make_unique<CQSettingsBackend>(m_dir.filePath(QStringLiteral("s.ini")));
        SetSettingsBackend(m_ini.get());
    }
    void cleanup() { SetSettingsBackend(nullptr); }

    void warnsWhenTheFlowStaysOffTheCurve_data() {
        QTest::addColumn<int>("ageDays");
        QTest::addColumn<Timeline>("timeline");
        QTest::addColumn<int>("offCurve");  // warnings expected
        QTest::addColumn<int>("old");       // reminders expected
        QTest::newRow("on the curve") << 1 << Span(0, 20000, 150, 300, 1520) << 0 << 0;
        QTest::newRow("off for a moment (a bubble)")
            << 1 << Span(0, 3000, 150, 300, 900) + Span(3100, 20000, 150, 300, 1500) << 0 << 0;
        QTest::newRow("off and staying") << 1 << Span(0, 20000, 150, 300, 1200) << 1 << 0;
        // Off for 6 s gives the first warning, and 900 ms back on the curve arms it again. The
        // second stretch is off on the high side, 1800 against 1500, and warns once more.
        QTest::newRow("off, back, off again")
            << 1
            << Span(0, 6000, 150, 300, 1200) + Span(6100, 7000, 150, 300, 1500) +
                   Span(7100, 13000, 150, 300, 1800)
            << 2 << 0;
        QTest::newRow("readings late") << 1 << Span(0, 6000, 150, 300, -1) << 0 << 0;
        QTest::newRow("another frequency") << 1 << Span(0, 20000, 150, 200, 1200) << 0 << 0;
        // The curve was measured up to 200 V, so at 220 V there is nothing to compare with,
        // however low the flow is.
        QTest::newRow("beyond the measured range") << 1 << Span(0, 20000, 220, 300, 900) << 0 << 0;
        // Both drives are off their curve, 1200 against 1500 and then 700 against 1000, for 8 s
        // together. Neither stretch is long enough alone, so no warning may come.
        QTest::newRow("a new drive starts the hold again")
            << 1 << Span(0, 4000, 150, 300, 1200) + Span(4100, 8000, 100, 300, 700) << 0 << 0;
        QTest::newRow("nothing runs alone") << 1 << Span(0, 20000, 0, 300, 1200) << 0 << 0;
        QTest::newRow("old curve, on it") << 40 << Span(0, 20000, 150, 300, 1500) << 0 << 1;
        // The two checks are independent: the same curve brings both the warning and the reminder.
        QTest::newRow("old curve, off it") << 31 << Span(0, 20000, 150, 300, 1000) << 1 << 1;
    }
    void warnsWhenTheFlowStaysOffTheCurve() {
        QFETCH(int, ageDays);
        QFETCH(Timeline, timeline);
        QFETCH(int, offCurve);
        QFETCH(int, old);
        // Channel 0 and fluid 0, the same as in the drive below. The message texts must name them
        // as CH1 and water.
        QVERIFY(CalibrationStore::Save(kBoard, 0, 0, Curve(ageDays)));
        QList<SafetyAlarm::Kind> kinds;
        QStringList texts;
        CalibrationWatch watch([&](SafetyAlarm::Kind kind, AlarmAction action, const QString& t) {
            QCOMPARE(action,
                     kind == SafetyAlarm::Kind::OffCurve ? AlarmAction::Warn : AlarmAction::Note);
            kinds << kind;
            texts << t;
        });
        for (const Refresh& r : timeline) {
            std::optional<CalibrationWatch::Drive> drive;
            if (r.amplitude > 0)
                drive = CalibrationWatch::Drive{0, r.amplitude, r.frequency, 0};
            watch.Check(kBoard, drive, r.flow >= 0 ? std::optional<double>(r.flow) : std::nullopt,
                        r.ms, kNow);
        }
        QCOMPARE(kinds.count(SafetyAlarm::Kind::OffCurve), offCurve);
        QCOMPARE(kinds.count(SafetyAlarm::Kind::CalibrationOld), old);
        for (const QString& t : texts)
            QVERIFY2(t.contains(QStringLiteral("CH1")) && t.contains(QStringLiteral("water")),
                     qPrintable(t));
    }

    // Another fluid or board has its own curve, or none; a new curve is read
    // after it is saved; a reset gives the reminders again.
    void followsTheStore() {
        QVERIFY(CalibrationStore::Save(kBoard, 0, 0, Curve(40)));
        int warnings = 0;
        int reminders = 0;
        CalibrationWatch watch([&](SafetyAlarm::Kind kind, AlarmAction, const QString&) {
            (kind == SafetyAlarm::Kind::OffCurve ? warnings : reminders)++;
        });
        // Each run is 6 s long, enough for a warning if the flow is off, and starts again at 0 ms
        // on the same watch.
        auto run = [&](const QString& board, int fluid, double flow) {
            for (qint64 ms = 0; ms <= 6000; ms += 100)
                watch.Check(board, CalibrationWatch::Drive{0, 150, 300, fluid}, flow, ms, kNow);
        };
        // A flow of 100 is far off the 1500 of the saved curve, so any warning would mean that the
        // curve of another fluid or board was used.
        run(kBoard, 1, 100);  // IPA: no curve
        run(kBoard + QStringLiteral("x"), 0, 100);
        QCOMPARE(warnings, 0);
        QCOMPARE(reminders, 0);
        run(kBoard, 0, 1500);
        QCOMPARE(reminders, 1);
        run(kBoard, 0, 1500);
        QCOMPARE(reminders, 1);  // once
        // Measured again: 3000 at 150 V now, and new.
        auto steeper = FlowCurve::Fit({{50, 1000}, {100, 2000}, {150, 3000}}, nullptr);
        QVERIFY(steeper);
        steeper->SetFrequencyHz(300);
        QVERIFY(CalibrationStore::Save(kBoard, 0, 0, {*steeper, kNow}));
        run(kBoard, 0, 1500);
        // 1500 was right for the old curve and is half of what the new one expects. The warning
        // proves that the watch did not go on with the curve it had read before.
        QCOMPARE(warnings, 1);
        watch.Reset();
        QVERIFY(CalibrationStore::Save(kBoard, 0, 0, Curve(40)));
        run(kBoard, 0, 1500);
        // The old curve was already reminded of once; without the reset the count could stay at 1.
        QCOMPARE(reminders, 2);
    }
};

QTEST_GUILESS_MAIN(TestCalibrationWatch)
#include "tst_calibration_watch.moc"
