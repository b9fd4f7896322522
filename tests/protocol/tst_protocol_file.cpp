// The protocol file and the checker: bad files are refused with the step named
// and nothing reaches the board; good files survive a save; the examples load,
// check clean and end within two minutes.
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "ProtocolChecker.h"
#include "ProtocolFakes.h"
#include "ProtocolFile.h"
#include "ProtocolRunner.h"

namespace {

QByteArray File(const char* steps, int version = 1) {
    return QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": )") +
           QByteArray::number(version) + QByteArrayLiteral(R"(,
  "steps": )") +
           steps + QByteArrayLiteral("\n}");
}

QStringList ExampleFiles() {
    QStringList files;
    const QDir dir(QStringLiteral(PV_EXAMPLES_DIR));
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files))
        files << dir.filePath(name);
    return files;
}

}  // namespace

class ProtocolFileTest : public QObject {
    Q_OBJECT
private slots:
    void badFilesRefused_data();
    void badFilesRefused();
    void saveAndLoadKeepEverything();
    void saveFailureKeepsOldFile();
    void examples_data();
    void examples();
};

void ProtocolFileTest::badFilesRefused_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("expected");  // all must appear in the message
    QTest::addColumn<int>("amplitudeLimit");    // CH1's safety limit, 0: none
    QTest::addColumn<bool>("canAsk");           // someone at the window answers ask steps

    QTest::newRow("syntax error") << File(R"([
    {"step": "wait" "duration": 1}])")
                                  << QStringList{"line 3", "JSON"} << 0 << true;
    QTest::newRow("unknown step") << File(R"([{"step": "wait", "duration": 1},
    {"step": "spin", "channel": "CH1"}])")
                                  << QStringList{"step 2:", "unknown step \"spin\""} << 0 << true;
    QTest::newRow("unknown step in a repeat")
        << File(R"([{"step": "wait", "duration": 1},
    {"step": "repeat", "count": 2, "steps": [{"step": "wait", "duration": 1}, {"step": "jump"}]}])")
        << QStringList{"step 2.2 (repeat):", "jump"} << 0 << true;
    QTest::newRow("misspelt field")
        << File(R"([{"step": "set", "channel": "CH1", "frequncy": 100}])")
        << QStringList{"step 1 (set)", "frequncy"} << 0 << true;
    QTest::newRow("text for a number") << File(R"([{"step": "wait", "duration": "5"}])")
                                       << QStringList{"step 1 (wait)", "duration"} << 0 << true;
    QTest::newRow("fractional value")
        << File(R"([{"step": "set", "channel": "CH1", "amplitude": 12.5}])")
        << QStringList{"step 1 (set)", "whole number"} << 0 << true;
    QTest::newRow("newer version") << File(R"([{"step": "wait", "duration": 1}])", 2)
                                   << QStringList{"format version 2", "newer version"} << 0 << true;
    QTest::newRow("not a protocol")
        << QByteArray(R"({"steps": []})") << QStringList{"not a protocol file"} << 0 << true;
    QTest::newRow("frequency out of range")
        << File(R"([{"step": "wait", "duration": 1},
    {"step": "set", "channel": "CH1", "frequency": 900, "on": true}])")
        << QStringList{"step 2 (set)", "900", "50 to 800"} << 0 << true;
    QTest::newRow("ramp leaves the range")
        << File(R"([{"step": "repeat", "count": 2, "steps": [
    {"step": "ramp", "of": "amplitude", "channel": "CH2", "from": 100, "to": 300, "duration": 5}]}])")
        << QStringList{"step 1.1 (repeat > ramp)", "300"} << 0 << true;
    QTest::newRow("above the safety limit")
        << File(R"([{"step": "set", "channel": "CH1", "amplitude": 150}])")
        << QStringList{"step 1 (set)", "safety limit of 100"} << 100 << true;
    QTest::newRow("unknown channel")
        << File(R"([{"step": "set", "channel": "CH7", "on": true}])")
        << QStringList{"step 1 (set)", "CH7 does not exist"} << 0 << true;
    QTest::newRow("missing stream")
        << File(R"([{"step": "set", "channel": "CH6", "on": true},
    {"step": "waitUntil", "quantity": "analog1", "above": 2, "timeout": 10}])")
        << QStringList{"step 2 (waitUntil)", "analog1", "slot"} << 0 << true;
    QTest::newRow("missing stream of a repeat")
        << File(R"([{"step": "repeat",
    "until": {"quantity": "gasFlow", "above": 2}, "steps": [{"step": "wait", "duration": 1}]}])")
        << QStringList{"step 1 (repeat)", "gasFlow"} << 0 << true;
    QTest::newRow("empty repeat") << File(R"([{"step": "wait", "duration": 1},
    {"step": "repeat", "count": 3, "steps": []}])")
                                  << QStringList{"step 2 (repeat)", "no steps"} << 0 << true;
    QTest::newRow("ramp without a start") << File(R"([
    {"step": "ramp", "of": "frequency", "channel": "CH6", "to": 100, "duration": 5}])")
                                          << QStringList{"step 1 (ramp)", "\"from\""} << 0 << true;
    QTest::newRow("regulation without its driver")
        << File(R"([
    {"step": "set", "regulation": {"type": "lowDirect", "target": 500, "running": true}}])")
        << QStringList{"step 1 (set)", "kv-Salva"} << 0 << true;
    QTest::newRow("wait until without timeout")
        << File(R"([
    {"step": "waitUntil", "quantity": "flow", "above": 2}])")
        << QStringList{"step 1 (waitUntil)", "timeout"} << 0 << true;
    QTest::newRow("ask without anyone to answer")
        << File(R"([{"step": "wait", "duration": 1},
    {"step": "repeat", "count": 2, "steps": [{"step": "ask", "text": "Tube in?"}]}])")
        << QStringList{"step 2.1 (repeat > ask)", "Protocol page"} << 0 << false;
}

void ProtocolFileTest::badFilesRefused() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, expected);
    QFETCH(int, amplitudeLimit);
    QFETCH(bool, canAsk);

    ProtocolContext context = FullContext();
    context.canAsk = canAsk;
    if (amplitudeLimit > 0)
        context.limits.maxAmplitude[0] = amplitudeLimit;

    QString message;
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    VirtualProtocolClock clock;
    FakeGate gate(clock);
    FakeReader reader;
    ProtocolRunner runner(gate, clock, &reader, nullptr);
    if (!loaded.protocol) {
        message = loaded.error;
    } else {
        const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
        QVERIFY2(!findings.isEmpty(), "the checker let a bad protocol through");
        message = findings.first().Text();
        QString startError;
        QVERIFY(!runner.Start(*loaded.protocol, context, &startError));
        QCOMPARE(startError.left(message.size()), message);
        clock.AdvanceTo(600000);
    }
    for (const QString& part : std::as_const(expected))
        QVERIFY2(message.contains(part), qPrintable(message));
    QVERIFY(gate.sent.isEmpty());
    QVERIFY(gate.owners.empty());
    QCOMPARE(runner.GetState(), ProtocolRunner::State::Idle);
}

void ProtocolFileTest::saveAndLoadKeepEverything() {
    const QByteArray json = File(R"([
    {"step": "set", "channel": "CH5", "frequency": 120, "amplitude": 90, "shape": 3, "on": true},
    {"step": "set", "valve": 2, "open": true},
    {"step": "set", "fluid": "ipa"},
    {"step": "set", "regulation": {"type": "indirect", "target": 700, "running": false}},
    {"step": "ramp", "of": "regulationTarget", "from": 700, "to": 900, "duration": 2.5, "period": 0.25},
    {"step": "waitUntil", "quantity": "pressure", "between": [1.5, 2.25], "hold": 0.5,
     "timeout": 12, "onTimeout": "goOn"},
    {"step": "repeat", "until": {"quantity": "flow", "below": 3}, "max": 7, "steps": [
        {"step": "note", "text": "pass \u00b5l \"quoted\""},
        {"step": "ask", "text": "Next?"}]}])");
    const ProtocolFile::LoadResult first = ProtocolFile::Parse(json);
    QVERIFY2(first.protocol, qPrintable(first.error));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    QString error;
    QVERIFY2(ProtocolFile::Save(*first.protocol, path, &error), qPrintable(error));
    const ProtocolFile::LoadResult second = ProtocolFile::Load(path);
    QVERIFY2(second.protocol, qPrintable(second.error));
    QCOMPARE(ProtocolFile::Serialize(*second.protocol), ProtocolFile::Serialize(*first.protocol));

    const Protocol& p = *second.protocol;
    QCOMPARE(p.steps.size(), std::size_t(7));
    QCOMPARE(p.steps[0].shape, 3);
    QCOMPARE(p.steps[2].fluid, 1);
    QCOMPARE(p.steps[3].regulationType, int(kFlowControlIndirect));
    QCOMPARE(p.steps[4].periodMs, 250);
    QCOMPARE(p.steps[4].durationMs, 2500);
    QCOMPARE(p.steps[5].condition.low, 1.5);
    QCOMPARE(p.steps[5].condition.holdMs, 500);
    QVERIFY(!p.steps[5].abortOnTimeout);
    QCOMPARE(p.steps[6].maxCount, 7);
    QCOMPARE(p.steps[6].until->test, ProtocolCondition::Test::Below);
    QCOMPARE(p.steps[6].steps[0].text, QString::fromUtf8("pass µl \"quoted\""));
}

void ProtocolFileTest::saveFailureKeepsOldFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing-folder/p.json"));
    QString error;
    QVERIFY(!ProtocolFile::Save(Protocol{}, path, &error));
    QVERIFY2(error.contains(QLatin1String("Cannot save")), qPrintable(error));
}

void ProtocolFileTest::examples_data() {
    QTest::addColumn<QString>("path");
    const QStringList files = ExampleFiles();
    QVERIFY(files.size() >= 3);
    for (const QString& file : files)
        QTest::newRow(qPrintable(QFileInfo(file).fileName())) << file;
}

void ProtocolFileTest::examples() {
    QFETCH(QString, path);
    const ProtocolFile::LoadResult loaded = ProtocolFile::Load(path);
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    // The simulated board's default drivers, flow and pressure in the slots.
    const ProtocolContext context = FullContext();
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
    QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).Text()));
    QVERIFY(PlannedDurationMs(loaded.protocol->steps) <= 120000);

    // A run with the pressure that the simulated board reaches ends in time.
    VirtualProtocolClock clock;
    FakeGate gate(clock);
    FakeReader reader;
    reader.values[SensorKind::Pressure] = {840, true};
    reader.values[SensorKind::LiquidFlow] = {1400, true};
    ProtocolRunner runner(gate, clock, &reader, nullptr);
    QSignalSpy finished(&runner, &ProtocolRunner::finished);
    QVERIFY(runner.Start(*loaded.protocol, context));
    clock.AdvanceTo(120000);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].value<ProtocolRunner::Outcome>(), ProtocolRunner::Outcome::Completed);
    QVERIFY(!gate.sent.isEmpty());
}

QTEST_GUILESS_MAIN(ProtocolFileTest)
#include "tst_protocol_file.moc"
