/*
 * Checks how pump, timer and main settings are loaded, defaulted, clamped and saved. The load and
 * save functions work on whichever backend SetSettingsBackend last put in force: the native store
 * in a temporary home when it is null, an INI file, or the in-memory fake for failures. Backends
 * are passed as plain pointers, so the test keeps ownership, and cleanup takes the backend out of
 * force after each test. Failures show only as lines in the error log, which LogLines reads back.
 */
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/ErrorLog.h"
#include "settings/FakeSettingsBackend.h"
#include "settings/SettingsStore.h"

class TestSettingsStore : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_cwd;

    // Where QSettings puts its native file on Unix: organisation and application name below
    // XDG_CONFIG_HOME, which initTestCase points at m_home.
    QString NativeFile() const { return m_home.filePath("Qeto/Pulsaverde.conf"); }
    QString IniFile() const { return m_cwd.filePath("store.ini"); }
    // The messages alone: the time stamp up to the tab and the CR at the end are cut off. A log
    // that does not exist gives an empty list, just like one without lines.
    QStringList LogLines() const {
        QFile f(ErrorLogPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QByteArray& l : f.readAll().split('\n')) {
            if (!l.isEmpty())
                lines << QString::fromLatin1(l.mid(l.indexOf('\t') + 1)).chopped(1);
        }
        return lines;
    }
    // Writes one value into a fresh INI store and makes it the backend in force.
    void Store(const QString& name, const QVariant& value) {
        QFile::remove(IniFile());
        {
            // The inner scope matters: the destructor of s writes the value to the file before the
            // backend opens it.
            QSettings s(IniFile(), QSettings::IniFormat);
            s.setValue(name, value);
        }
        m_ini = std::make_unique<CQSettingsBackend>(IniFile());
        SetSettingsBackend(m_ini.get());
    }
    // Owns the backend that Store puts in force, so it has to live until cleanup has withdrawn it.
    std::unique_ptr<CQSettingsBackend> m_ini;

private slots:
    void initTestCase() {
        // Before anything touches QSettings: the native store lands in the temporary home.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
        QVERIFY(QDir::setCurrent(m_cwd.path()));
    }
    void cleanup() {
        // Withdrawn before m_ini is freed, so that no pointer to a deleted backend stays in force.
        // The log goes too, since the next test counts its lines from zero.
        SetSettingsBackend(nullptr);
        m_ini.reset();
        QFile::remove(ErrorLogPath());
    }

    void firstRunWritesPumpValuesThenSaveWritesAll() {
        PumpSettings pump;
        pump.frequency[1] = 7;  // replaced by the default before anything is written
        // Has to be the first load: it meets a new store and writes its 3 frequencies and 6
        // amplitudes. The two loads after it find the store present and add nothing, hence exactly
        // nine keys below.
        LoadPumpSettings(pump);
        QCOMPARE(pump.frequency[1], 100);
        MainSettings main;
        LoadMainSettings(main);
        TimerSettings timer;
        LoadTimerSettings(timer);
        {
            QSettings s(NativeFile(), QSettings::IniFormat);
            QStringList keys = s.allKeys();
            keys.sort();
            QCOMPARE(keys, QStringList({"Amplitude1", "Amplitude2", "Amplitude3", "Amplitude4",
                                        "Amplitude5", "Amplitude6", "Frequency1", "Frequency2",
                                        "Frequency3"}));
            QCOMPARE(s.value("Frequency3").toInt(), 100);
            QCOMPARE(s.value("Amplitude6").toInt(), 250);
        }

        pump.amplitude[2] = 123;
        // Index 5 is stored as OnTime6, with 82800 added: 3599 becomes 86399.
        timer.onSeconds[5] = 3599;
        timer.offFirst[0] = true;
        SavePumpSettings(pump);
        SaveTimerSettings(timer);
        SaveMainSettings(QString(), true);
        {
            QSettings s(NativeFile(), QSettings::IniFormat);
            // Nine pump values, three values for each of six timer channels, and the port and
            // debug mode: 29. The count also proves that the empty port was written, which the
            // comparison below could not tell from a missing key.
            QCOMPARE(s.allKeys().size(), 9 + 18 + 2);
            QCOMPARE(s.value("Comport").toString(), QString());
            QCOMPARE(s.value("OnTime6").toUInt(), 82800u + 3599u);
            QCOMPARE(s.value("OffTime1").toUInt(), 82860u);
        }

        // Fresh structures, so the changed values can only come from the store.
        PumpSettings pump2;
        TimerSettings timer2;
        MainSettings main2;
        LoadPumpSettings(pump2);
        LoadTimerSettings(timer2);
        LoadMainSettings(main2);
        QCOMPARE(pump2.amplitude[2], 123);
        QCOMPARE(timer2.onSeconds[5], 3599);
        QVERIFY(timer2.offFirst[0]);
        QVERIFY(!timer2.offFirst[1]);
        QVERIFY(main2.debugMode);
        QVERIFY(LogLines().isEmpty());
    }

    // A stored value of 82800 or more has 82800 taken off, a smaller one is taken as plain
    // seconds, and the result is capped at 86399. Saving always adds 82800. So 60 stays 60 and is
    // saved as 82860, while 169200 gives 86400, is capped to 86399 and saved as 169199.
    void storedTimes_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<uint>("savedBack");
        QTest::newRow("plain seconds") << QVariant(60) << 60 << 82860u;
        QTest::newRow("base is zero") << QVariant(82800) << 0 << 82800u;
        QTest::newRow("one second") << QVariant(82801) << 1 << 82801u;
        QTest::newRow("just below base") << QVariant(82799) << 82799 << 82800u + 82799u;
        QTest::newRow("last of the day") << QVariant(169199) << 86399 << 169199u;
        QTest::newRow("a day: clamped") << QVariant(169200) << 86399 << 169199u;
        QTest::newRow("largest dword: clamped") << QVariant(4294967295u) << 86399 << 169199u;
    }
    void storedTimes() {
        QFETCH(QVariant, stored);
        QFETCH(int, seconds);
        QFETCH(uint, savedBack);
        Store("OnTime2", stored);
        TimerSettings timer;
        LoadTimerSettings(timer);
        QCOMPARE(timer.onSeconds[1], seconds);
        // Only OnTime2 is in the store, so the first channel keeps its default of 60.
        QCOMPARE(timer.onSeconds[0], 60);
        SaveTimerSettings(timer);
        QSettings s(IniFile(), QSettings::IniFormat);
        QCOMPARE(s.value("OnTime2").toUInt(), savedBack);
    }

    // The text as it stands in the INI file, read by a fresh process-wide cache entry.
    void frequencyThatIsNoDword_data() {
        // Only plain decimal digits that fit 32 bits count; anything else gives the default of
        // 100. 4294967295 still fits but is too large for an int, so it is capped at INT_MAX,
        // while 4294967296 is one too many and falls back to 100.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("frequency");
        QTest::newRow("number") << QByteArray("Frequency1=55") << 55;
        QTest::newRow("largest dword") << QByteArray("Frequency1=4294967295") << INT_MAX;
        QTest::newRow("text") << QByteArray("Frequency1=abc") << 100;
        QTest::newRow("2^40") << QByteArray("Frequency1=1099511627776") << 100;
        QTest::newRow("2^32") << QByteArray("Frequency1=4294967296") << 100;
        QTest::newRow("negative") << QByteArray("Frequency1=-5") << 100;
        QTest::newRow("hex") << QByteArray("Frequency1=0x10") << 100;
        QTest::newRow("empty") << QByteArray("Frequency1=") << 100;
        QTest::newRow("list") << QByteArray("Frequency1=1, 2") << 100;
    }
    void frequencyThatIsNoDword() {
        QFETCH(QByteArray, line);
        QFETCH(int, frequency);
        // The row's tag gives each row its own path, because QSettings shares cached content
        // between objects on the same file.
        const QString path = m_cwd.filePath(QString("f-%1.ini").arg(QTest::currentDataTag()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\n" + line + "\nAmplitude1=9\n");
        file.close();
        CQSettingsBackend backend(path);
        SetSettingsBackend(&backend);
        PumpSettings pump;
        LoadPumpSettings(pump);
        QCOMPARE(pump.frequency[0], frequency);
        QCOMPARE(pump.frequency[1], 100);
        // The line after the bad one is still read, so one unusable value does not spoil the rest.
        QCOMPARE(pump.amplitude[0], 9);
    }

    // NONE stands for no port, whether it comes from the store or was in memory before, and ends
    // up as empty text; the match is case-sensitive. Text of up to 127 characters is accepted; a
    // longer one leaves the earlier name in place.
    void comport_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("COM7") << QVariant("COM7") << ""
                              << "COM7";
        QTest::newRow("NONE") << QVariant("NONE") << "COM1"
                              << "";
        QTest::newRow("none is a name") << QVariant("none") << ""
                                        << "none";
        QTest::newRow("127 chars") << QVariant(QString(127, 'x')) << "" << QString(127, 'x');
        QTest::newRow("128 chars kept out") << QVariant(QString(128, 'x')) << "COM2"
                                            << "COM2";
        QTest::newRow("missing, NONE kept before") << QVariant() << "NONE"
                                                   << "";
    }
    void comport() {
        QFETCH(QVariant, stored);
        QFETCH(QString, before);
        QFETCH(QString, after);
        // For the row without a port another value is stored, so that the store is not empty and
        // only Comport is missing.
        Store(stored.isValid() ? "Comport" : "Debug mode", stored.isValid() ? stored : QVariant(1));
        MainSettings main;
        main.lastPortName = before;
        LoadMainSettings(main);
        QCOMPARE(main.lastPortName, after);
    }

    void openFailureLogsOnceAndKeepsDefaults() {
        CFakeSettingsBackend fake;
        fake.openError = 5;
        // Present in the map but out of reach: after the failed open the frequency must become the
        // default 100, neither this 7 nor the 1 set below.
        fake.values["Frequency1"] = QVariant::fromValue(7u);
        SetSettingsBackend(&fake);
        PumpSettings pump;
        pump.frequency[0] = 1;
        LoadPumpSettings(pump);
        QCOMPARE(pump.frequency[0], 100);
        SavePumpSettings(pump);
        SaveTimerSettings(TimerSettings{});
        SaveMainSettings("COM3", false);
        // One load and three saves each try to open the key once and log once, which makes four
        // lines.
        QCOMPARE(LogLines(), QStringList(4, "Error '5' on RegCreateKeyEx"));
        QVERIFY(fake.written.isEmpty());
    }

    void failedWritesAreLoggedByNameAndTheRestIsWritten() {
        CFakeSettingsBackend fake;
        // One name from each kind of value, so every write path meets a failure.
        fake.failingWrites = {"Frequency2", "Amplitude6", "OnTime1",   "OffTime3",
                              "OffFirst6",  "Comport",    "Debug mode"};
        SetSettingsBackend(&fake);
        SavePumpSettings(PumpSettings{});
        SaveTimerSettings(TimerSettings{});
        SaveMainSettings("COM3", true);
        // The log gives the kind of value without its number: Frequency2 is reported as Frequency.
        // OnTime comes before OffTime because channel 1 is written before channel 3.
        QCOMPARE(
            LogLines(),
            QStringList(
                {"Error on 'RegSetValueEx' (Frequency)", "Error on 'RegSetValueEx' (Amplitude)",
                 "Error on 'RegSetValueEx' (OnTime)", "Error on 'RegSetValueEx' (OffTime)",
                 "Error on 'RegSetValueEx' (OffFirst)", "Error on 'RegSetValueEx' (Comport)",
                 "Error on 'RegSetValueEx' (Debug mode)"}));
        QStringList expected = {"Frequency1", "Frequency2", "Frequency3"};
        for (int n = 1; n <= 6; ++n)
            expected << QString("Amplitude%1").arg(n);
        // The timer values go out channel by channel, and within a channel the off time comes
        // first.
        for (int n = 1; n <= 6; ++n)
            expected << QString("OffTime%1").arg(n) << QString("OnTime%1").arg(n)
                     << QString("OffFirst%1").arg(n);
        expected << "Comport"
                 << "Debug mode";
        QCOMPARE(fake.written, expected);
        // 29 writes are tried and 7 refused, so 22 values remain. Each open must be matched by a
        // close even when writes fail.
        QCOMPARE(fake.values.size(), expected.size() - fake.failingWrites.size());
        QCOMPARE(fake.opens, fake.closes);
    }

    void newKeyOnTimerLoadGetsCurrentValues() {
        CFakeSettingsBackend fake;
        SetSettingsBackend(&fake);
        TimerSettings timer;
        LoadTimerSettings(timer);
        // The fake is empty, so the key counts as new and loading writes the timer's 6 times 3
        // values. The default of 60 seconds is stored as 82860.
        QCOMPARE(fake.written.size(), 18);
        QCOMPARE(fake.values.value("OnTime4").toUInt(), 82860u);
        QCOMPARE(fake.values.value("OffFirst4").toUInt(), 0u);
    }

    void unwritableStoreIsAnOpenError() {
        QFile blocker(m_cwd.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The store's folder would have to be inside a plain file.
        CQSettingsBackend backend(m_cwd.filePath("blocker/store.ini"));
        SetSettingsBackend(&backend);
        SaveMainSettings("COM3", false);
        // A single line: the failure is reported on opening, and no write is tried that would log
        // Comport or Debug mode as well.
        QCOMPARE(LogLines(), QStringList({"Error '1' on RegCreateKeyEx"}));
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
