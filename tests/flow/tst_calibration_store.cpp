// Calibrations kept per board identity, channel and fluid in the settings store.
#include <QTemporaryDir>
#include <QtTest>

#include "flow/CalibrationStore.h"
#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

namespace {

// The scale multiplies the flows but not the drives, so the highest flow tells curves apart: 400
// for scale 1, 800 for scale 2.
FlowCurve Curve(double scale) {
    auto curve =
        FlowCurve::Fit({{50, 100 * scale}, {150, 300 * scale}, {250, 400 * scale}}, nullptr);
    Q_ASSERT(curve);
    curve->SetFrequencyHz(100);
    return *curve;
}

// A fixed time in UTC keeps the results independent of the clock and time zone of the machine.
const QDateTime kWhen = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

}  // namespace

class TestCalibrationStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Owns the backend; the settings code is only given a raw pointer to it, so that pointer has
    // to be withdrawn before this object goes.
    std::unique_ptr<CQSettingsBackend> m_ini;

private slots:
    // Qt Test calls this before every test function and every data row. Deleting the file first
    // means that no row finds values saved by another.
    void init() {
        QVERIFY(m_dir.isValid());
        QFile::remove(m_dir.filePath(QStringLiteral("store.ini")));
        m_ini = std::make_unique<CQSettingsBackend>(m_dir.filePath(QStringLiteral("store.ini")));
        SetSettingsBackend(m_ini.get());
    }
    // Withdraws the pointer while the backend still exists, as the next init() destroys it by
    // assigning a new one.
    void cleanup() { SetSettingsBackend(nullptr); }

    // Each identity, channel and fluid has its own curve: saving one leaves
    // the others as they were.
    void keepsOneCurvePerKey_data() {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("fluid");
        // This row is the key of the neighbour itself, so its second save must overwrite. The next
        // three differ from it in just one part: fluid, channel or path.
        QTest::newRow("path, CH1, water") << "/run/user/0/pulsaverde-ports/SIM1" << 0 << 0;
        QTest::newRow("path, CH1, IPA") << "/run/user/0/pulsaverde-ports/SIM1" << 0 << 1;
        QTest::newRow("path, CH6, water") << "/run/user/0/pulsaverde-ports/SIM1" << 5 << 0;
        QTest::newRow("other path") << "/run/user/0/pulsaverde-ports/SIM2" << 0 << 0;
        // The serial contains "%", "/" and "=", characters with a meaning of their own in an INI
        // file or a settings key.
        QTest::newRow("usb serial") << "usb:A10K3Z%/x=y" << 0 << 0;
    }
    void keepsOneCurvePerKey() {
        QFETCH(QString, identity);
        QFETCH(int, channel);
        QFETCH(int, fluid);
        // A neighbour of every row, stored first.
        const QString other = QStringLiteral("/run/user/0/pulsaverde-ports/SIM1");
        QVERIFY(CalibrationStore::Save(other, 0, 0, {Curve(1), kWhen}));
        QVERIFY(CalibrationStore::Save(identity, channel, fluid, {Curve(2), kWhen.addDays(1)}));
        const auto mine = CalibrationStore::Load(identity, channel, fluid);
        QVERIFY(mine);
        QCOMPARE(mine->curve.MaxFlow(), 800.0);
        QCOMPARE(mine->curve.FrequencyHz(), 100.0);
        QCOMPARE(mine->measuredAt, kWhen.addDays(1));
        const bool same = identity == other && channel == 0 && fluid == 0;
        const auto neighbour = CalibrationStore::Load(other, 0, 0);
        QVERIFY(neighbour);
        // In the first row both saves hit one key, and 800 replaces 400. In the others the
        // neighbour must still have its 400.
        QCOMPARE(neighbour->curve.MaxFlow(), same ? 800.0 : 400.0);
        // Nothing under the keys nobody saved.
        const bool otherFluidIsNeighbour = identity == other && channel == 0 && fluid == 1;
        // 1 - fluid switches between the two fluids, 0 and 1. Only in the IPA row does this lead
        // to a stored key, that of the neighbour with water.
        QCOMPARE(bool(CalibrationStore::Load(identity, channel, 1 - fluid)),
                 otherFluidIsNeighbour);
        QVERIFY(!CalibrationStore::Load(identity + QStringLiteral("x"), channel, fluid));
        QVERIFY(CalibrationStore::Remove(identity, channel, fluid));
        QVERIFY(!CalibrationStore::Load(identity, channel, fluid));
    }

    void refusesKeysOutOfRange_data() {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("fluid");
        // Each row breaks one rule: the identity must not be empty, channels run from 0 to 5 and
        // fluids from 0 to 1.
        QTest::newRow("no identity") << "" << 0 << 0;
        QTest::newRow("channel -1") << "/dev/ttyUSB0" << -1 << 0;
        QTest::newRow("channel 6") << "/dev/ttyUSB0" << 6 << 0;
        QTest::newRow("fluid 2") << "/dev/ttyUSB0" << 0 << 2;
    }
    void refusesKeysOutOfRange() {
        QFETCH(QString, identity);
        QFETCH(int, channel);
        QFETCH(int, fluid);
        // An empty key is how Key() reports a refusal; Save() and Load() must then refuse as well.
        QVERIFY(CalibrationStore::Key(identity, channel, fluid).isEmpty());
        QVERIFY(!CalibrationStore::Save(identity, channel, fluid, {Curve(1), kWhen}));
        QVERIFY(!CalibrationStore::Load(identity, channel, fluid));
    }

    // A damaged value reads as no calibration, not as a wrong one.
    void damagedValuesReadAsNone_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << "{curve";
        // The curve itself is whole, with three rising points; just the date of the measurement is
        // missing.
        QTest::newRow("no date")
            << R"({"curve":{"version":1,"frequencyHz":100,"points":[{"drive":50,"flow":1},)"
               R"({"drive":100,"flow":2},{"drive":150,"flow":3}]}})";
        // Dated, but the flow is 1 at each drive, so no drive could be worked out from a wanted
        // flow.
        QTest::newRow("flat curve")
            << R"({"measuredAt":"2026-03-01T12:00:00Z","curve":{"version":1,"points":[)"
               R"({"drive":50,"flow":1},{"drive":100,"flow":1},{"drive":150,"flow":1}]}})";
    }
    void damagedValuesReadAsNone() {
        QFETCH(QString, text);
        const QString key = CalibrationStore::Key(QStringLiteral("/dev/ttyUSB0"), 2, 0);
        bool existed = false;
        // Writes past CalibrationStore, straight through the backend, since Save() takes only a
        // finished curve. The backend is closed again before Load() uses it.
        QCOMPARE(m_ini->Open(existed), 0);
        QVERIFY(m_ini->WriteString(key, text));
        m_ini->Close();
        QVERIFY(!CalibrationStore::Load(QStringLiteral("/dev/ttyUSB0"), 2, 0));
    }

    void maxAgeIsASetting() {
        QCOMPARE(CalibrationStore::MaxAgeDays(), 30);
        CalibrationStore::SetMaxAgeDays(7);
        QCOMPARE(CalibrationStore::MaxAgeDays(), 7);
        // Zero days is raised to the minimum of 1.
        CalibrationStore::SetMaxAgeDays(0);
        QCOMPARE(CalibrationStore::MaxAgeDays(), 1);
        const Calibration c{Curve(1), kWhen};
        // The limit itself already counts as old: with 30 days allowed, 29 days pass and 30 don't.
        QVERIFY(!CalibrationStore::IsOld(c, kWhen.addDays(29), 30));
        QVERIFY(CalibrationStore::IsOld(c, kWhen.addDays(30), 30));
        QVERIFY(CalibrationStore::IsOld(c, kWhen.addDays(2), 1));
    }
};

QTEST_GUILESS_MAIN(TestCalibrationStore)
#include "tst_calibration_store.moc"
