/*
 * Checks how safety limits and alarm rules come out of an INI file, including one with missing or
 * unusable values. Each test fills the file through Write, loads it through the backend installed
 * in initTestCase and compares the result with expected values or defaults. Captured trace lines
 * are the other half of the check: an unusable value must leave a line, a good or absent one none.
 * The exact totals hold because init removes the file and clears the traces before each test.
 */
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "limits/SafetySettings.h"
#include "settings/SettingsStore.h"
#include "support/TraceCapture.h"

// Limits and alarm rules read from an INI file the test writes by hand, as a
// user or an old version might have left it.
class TestSafetySettings : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests and cleanupTestCase once after them, while init runs
    // before each test.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void missingGroupGivesDefaults();
    void badLimitsFallBackWithATrace();
    void badAlarmRulesFallBackWithATrace();
    void savedSettingsReadBackTheSame();

private:
    void Write(const QList<QPair<QString, QVariant>>& values);
    QStringList Traces(const QString& part) const { return CapturedTraces().filter(part); }

    // Declared before m_ini and so destroyed after it: the folder outlives the backend that points
    // into it.
    QTemporaryDir m_dir;
    std::unique_ptr<CQSettingsBackend> m_ini;
};

void TestSafetySettings::initTestCase() {
    QVERIFY(m_dir.isValid());
    CaptureTraceLines();
    m_ini = std::make_unique<CQSettingsBackend>(m_dir.filePath("store.ini"));
    SetSettingsBackend(m_ini.get());
}

void TestSafetySettings::cleanupTestCase() {
    // The test object still owns the backend and destroys it later, so the raw pointer is
    // withdrawn first.
    SetSettingsBackend(nullptr);
}

void TestSafetySettings::init() {
    QFile::remove(m_dir.filePath("store.ini"));
    CapturedTraces().clear();
}

void TestSafetySettings::Write(const QList<QPair<QString, QVariant>>& values) {
    QSettings ini(m_dir.filePath("store.ini"), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Amplitude1"), 120);  // a documented value, left alone
    for (const auto& [key, value] : values)
        ini.setValue(key, value);
    // Puts the values on disk before the code under test reads the file by its own route.
    ini.sync();
}

void TestSafetySettings::missingGroupGivesDefaults() {
    // The file exists but holds only Amplitude1, with no Safety group at all.
    Write({});
    SafetyLimits limits;
    LoadSafetyLimits(limits);
    for (int c = 0; c < kChannelCount; ++c) {
        QCOMPARE(limits.maxAmplitude[c], DriverMaxAmplitude(c));
        QCOMPARE(limits.maxFrequency[c], DriverMaxFrequency(c));
    }
    QVERIFY(!limits.valveSafeOpen[0] && !limits.valveSafeOpen[1]);
    AlarmSettings alarms;
    LoadAlarmSettings(alarms);
    QCOMPARE(alarms.noDataMs, 2000);
    QVERIFY(!alarms.rules[int(SensorKind::Pressure)].IsArmed());
    // An absent key is no error and stays silent, unlike an unusable one.
    QVERIFY(CapturedTraces().isEmpty());
}

void TestSafetySettings::badLimitsFallBackWithATrace() {
    // Five of these eight values are unusable; CH4, CH5 and valve 2 hold good ones, to show that a
    // bad entry does not spoil its neighbours. Keys count channels from 1 and the arrays from 0,
    // so MaxAmplitudeCH4 lands in maxAmplitude[3].
    Write({{"Safety/MaxAmplitudeCH1", "lots"},
           {"Safety/MaxAmplitudeCH2", "-5"},
           {"Safety/MaxAmplitudeCH3", 400},
           {"Safety/MaxAmplitudeCH4", 120},
           {"Safety/MaxFrequencyCH6", 900},
           {"Safety/MaxFrequencyCH5", 300},
           {"Safety/TargetCeiling", "-1"},
           {"Safety/Valve2SafeOpen", 1}});
    SafetyLimits limits;
    LoadSafetyLimits(limits);
    QCOMPARE(limits.maxAmplitude[0], 250);  // not a number
    QCOMPARE(limits.maxAmplitude[1], 250);  // negative
    QCOMPARE(limits.maxAmplitude[2], 250);  // above the driver's range
    QCOMPARE(limits.maxAmplitude[3], 120);
    // CH6 falls back to 200, although CH5 may keep 300: the fallback belongs to the channel.
    QCOMPARE(limits.maxFrequency[5], 200);
    QCOMPARE(limits.maxFrequency[4], 300);
    QCOMPARE(limits.FrequencyLimit(1), 300);
    QCOMPARE(limits.targetCeiling, SafetyLimits::kDefaultTargetCeiling);
    QVERIFY(!limits.valveSafeOpen[0]);
    QVERIFY(limits.valveSafeOpen[1]);
    QCOMPARE(Traces("MaxAmplitudeCH1").size(), 1);
    QCOMPARE(Traces("CH2 highest amplitude -5").size(), 1);
    QCOMPARE(Traces("CH3 highest amplitude 400").size(), 1);
    QCOMPARE(Traces("CH6 highest frequency 900").size(), 1);
    QCOMPARE(Traces("target ceiling -1").size(), 1);
    // Five bad values give five lines, so the three good ones left no trace.
    QCOMPARE(CapturedTraces().size(), 5);
}

void TestSafetySettings::badAlarmRulesFallBackWithATrace() {
    // Bad fields are dropped one by one, except that an inverted pair costs both limits: pressure
    // loses Low and High, while flow loses High and keeps Low.
    Write({{"Safety/Alarm/pressure/Low", "700"},
           {"Safety/Alarm/pressure/High", "500"},  // inverted
           {"Safety/Alarm/flow/High", "12,5"},     // a comma is not the C locale's point
           {"Safety/Alarm/flow/Low", "2.5"},
           {"Safety/Alarm/flow/HoldMs", "-100"},
           {"Safety/Alarm/flow/Hysteresis", "-3"},
           {"Safety/Alarm/flow/Action", 9},
           {"Safety/Alarm/gasFlow/High", "1e3"},
           {"Safety/Alarm/gasFlow/Hysteresis", "0.5"},
           {"Safety/Alarm/gasFlow/HoldMs", 1500},
           {"Safety/Alarm/gasFlow/Action", 3},
           {"Safety/Alarm/gasFlow/Channels", 5},
           {"Safety/NoDataMs", 0},
           {"Safety/PortLostAction", "off"}});
    AlarmSettings alarms;
    LoadAlarmSettings(alarms);

    const AlarmRule& pressure = alarms.rules[int(SensorKind::Pressure)];
    QVERIFY(!pressure.IsArmed());
    const AlarmRule& flow = alarms.rules[int(SensorKind::LiquidFlow)];
    QVERIFY(!flow.hasHigh);
    QVERIFY(flow.hasLow);
    QCOMPARE(flow.low, 2.5);
    QCOMPARE(flow.holdMs, AlarmRule::kDefaultHoldMs);
    QCOMPARE(flow.hysteresis, 0.0);
    QCOMPARE(flow.action, AlarmAction::Warn);
    const AlarmRule& gas = alarms.rules[int(SensorKind::GasFlow)];
    QVERIFY(gas.hasHigh);
    // The exponent form 1e3 is accepted and read as 1000.
    QCOMPARE(gas.high, 1000.0);
    QCOMPARE(gas.hysteresis, 0.5);
    QCOMPARE(gas.holdMs, 1500);
    QCOMPARE(gas.action, AlarmAction::AllOff);
    QCOMPARE(gas.channels, std::uint8_t(5));
    // A no-data time of 0 is refused, whereas a rule's hold time of 0 is kept, as
    // savedSettingsReadBackTheSame shows.
    QCOMPARE(alarms.noDataMs, AlarmSettings::kDefaultNoDataMs);
    QCOMPARE(alarms.portLostAction, AlarmAction::AllOff);

    QCOMPARE(Traces("pressure: low 700 is not below high 500").size(), 1);
    QCOMPARE(Traces("Alarm/flow/High").size(), 1);
    // The filter is case-sensitive, so "flow:" does not match a line about gasFlow.
    QCOMPARE(Traces("flow: hold time -100").size(), 1);
    QCOMPARE(Traces("flow: hysteresis -3").size(), 1);
    QCOMPARE(Traces("flow: unknown action 9").size(), 1);
    QCOMPARE(Traces("no data: time 0").size(), 1);
    QCOMPARE(Traces("PortLostAction").size(), 1);
    // The inverted pressure pair counts once although it takes two keys; the gasFlow values add
    // nothing.
    QCOMPARE(CapturedTraces().size(), 7);
}

void TestSafetySettings::savedSettingsReadBackTheSame() {
    // Puts Amplitude1 in place before anything is saved, so the last checks can tell whether
    // saving kept it.
    Write({});
    SafetyLimits limits;
    limits.maxAmplitude[4] = 90;
    limits.maxFrequency[0] = 333;
    limits.targetCeiling = 1200;
    limits.valveSafeOpen[0] = true;
    SaveSafetyLimits(limits);
    AlarmSettings alarms;
    AlarmRule& rule = alarms.rules[int(SensorKind::Analog2)];
    rule.hasLow = true;
    rule.low = -0.25;
    rule.hasHigh = true;
    rule.high = 4.75;
    rule.hysteresis = 0.1;
    rule.holdMs = 0;
    rule.action = AlarmAction::ChannelsOff;
    rule.channels = 0x30;
    alarms.noDataMs = 5000;
    alarms.noDataAction = AlarmAction::Note;
    SaveAlarmSettings(alarms);

    // Loading into new objects shows that the values come from the store and not from memory.
    SafetyLimits readLimits;
    LoadSafetyLimits(readLimits);
    QCOMPARE(readLimits.maxAmplitude[4], 90);
    QCOMPARE(readLimits.maxFrequency[0], 333);
    QCOMPARE(readLimits.targetCeiling, 1200);
    QVERIFY(readLimits.valveSafeOpen[0]);
    AlarmSettings read;
    LoadAlarmSettings(read);
    const AlarmRule& r = read.rules[int(SensorKind::Analog2)];
    QVERIFY(r.hasLow && r.hasHigh);
    QCOMPARE(r.low, -0.25);
    QCOMPARE(r.high, 4.75);
    // 0.1 has no exact binary form; QCOMPARE allows doubles a small relative difference.
    QCOMPARE(r.hysteresis, 0.1);
    QCOMPARE(r.holdMs, 0);
    QCOMPARE(r.action, AlarmAction::ChannelsOff);
    QCOMPARE(r.channels, std::uint8_t(0x30));
    QCOMPARE(read.noDataMs, 5000);
    QCOMPARE(read.noDataAction, AlarmAction::Note);
    QVERIFY(!read.rules[int(SensorKind::Pressure)].IsArmed());
    // Whatever the save functions write has to pass the checks made on loading.
    QVERIFY(CapturedTraces().isEmpty());
    // The documented value is still where it was.
    QSettings ini(m_dir.filePath("store.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Amplitude1")).toInt(), 120);
    // Index 4 in memory is CH5 in the file.
    QCOMPARE(ini.value(QStringLiteral("Safety/MaxAmplitudeCH5")).toInt(), 90);
}

QTEST_GUILESS_MAIN(TestSafetySettings)
#include "tst_safety_settings.moc"
