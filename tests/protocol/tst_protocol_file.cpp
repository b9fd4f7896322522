// The protocol file and the checker: bad files are refused with the step named
// and nothing reaches the board; good files survive a save; the examples load,
// check clean and end within two minutes.
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <limits>

#include <sys/stat.h>
#include <sys/types.h>

#include "protocol/ProtocolChecker.h"
#include "protocol/ProtocolFakes.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"

using namespace std::chrono_literals;

namespace {

QByteArray File(const char* steps, int version = 1) {
    return QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": )") +
           QByteArray::number(version) + QByteArrayLiteral(R"(,
  "steps": )") +
           steps + QByteArrayLiteral("\n}");
}

// count nested repeats of `passes` passes around one innermost step.
QByteArray Nested(int count, qint64 passes, const char* innermost) {
    // Built from the inside out: each turn wraps what is there in one more repeat, so the
    // innermost step runs passes to the power of count times. Nested(2, 3, x) gives a repeat of 3
    // around a repeat of 3 around x, or 9 runs. The text grows only linearly with count, which
    // keeps plans of 2^100 passes cheap to write.
    QByteArray json = innermost;
    for (int i = 0; i < count; ++i) {
        json = R"({"step": "repeat", "count": )" + QByteArray::number(passes) + R"(, "steps": [)" +
               json + "]}";
    }
    return "[" + json + "]";
}

QStringList ExampleFiles() {
    QStringList files;
    // PV_EXAMPLES_DIR must be defined by the build as a string literal. A folder that does not
    // exist lists as empty rather than failing, which is why examples_data() checks how many files
    // came back.
    const QDir dir(QStringLiteral(PV_EXAMPLES_DIR));
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files))
        files << dir.filePath(name);
    return files;
}

// The pump channels (1..6) that steps set or ramp.
QSet<int> ChannelsUsed(const std::vector<ProtocolStep>& steps) {
    QSet<int> channels;
    for (const ProtocolStep& step : steps) {
        // A set step may also act on a valve, the fluid or the regulation; those targets name no
        // pump channel and are left out.
        const bool set =
            step.type == ProtocolStep::Type::Set && step.target == ProtocolStep::Target::Channel;
        // A ramp of the regulation target has no channel, so its channel field must not be
        // counted.
        const bool ramp = step.type == ProtocolStep::Type::Ramp &&
                          step.rampOf != ProtocolStep::RampOf::RegulationTarget;
        if (set || ramp)
            channels.insert(step.channel);
        // Goes down into the steps of a repeat. Other steps have an empty list there, which ends
        // the recursion.
        channels.unite(ChannelsUsed(step.steps));
    }
    return channels;
}

// The boards the steps name, each once.
QStringList BoardNames(const std::vector<ProtocolStep>& steps) {
    // Names come in the order they are first met, with a repeat's own board ahead of those of its
    // inner steps. The comparison is case-sensitive, so two spellings of one name give two
    // entries. A step without a board acts on the own board and adds nothing.
    QStringList names;
    for (const ProtocolStep& step : steps) {
        if (!step.board.isEmpty() && !names.contains(step.board))
            names << step.board;
        for (const QString& name : BoardNames(step.steps)) {
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

}  // namespace

// Qt Test calls the slot ending in _data first and then runs its partner once per row, with QFETCH
// reading the columns by name. A column renamed in one of the two must be renamed in the other,
// because the names are matched at run time and not by the compiler.
class ProtocolFileTest : public QObject {
    Q_OBJECT
private slots:
    void badFilesRefused_data();
    void badFilesRefused();
    void gateRefusalsFoundBeforeTheRun_data();
    void gateRefusalsFoundBeforeTheRun();
    void switchOnHearsTheBoardsFrequency_data();
    void switchOnHearsTheBoardsFrequency();
    void overlongPlansRefused_data();
    void overlongPlansRefused();
    void onlyPlainFilesRead_data();
    void onlyPlainFilesRead();
    void flowStepChecksAndRuns_data();
    void flowStepChecksAndRuns();
    void saveAndLoadKeepEverything();
    void boardsSurviveSaveAndLoad();
    void stepsCheckedAgainstTheirBoard_data();
    void stepsCheckedAgainstTheirBoard();
    void saveFailureKeepsOldFile();
    void examples_data();
    void examples();
    void examplesOnEveryBoard_data();
    void examplesOnEveryBoard();
    void savedKeysInReadingOrder();
};

// The rows mix files that the parser refuses with files that parse and are then refused by the
// checker. They do not say which is which: badFilesRefused() takes the message from whichever of
// the two speaks first. Every text listed must appear in that one message.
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
    // Steps are numbered from 1 at each level, so the second step inside the second step is 2.2.
    // The type in brackets is that of the enclosing repeat, as "jump" has no known type to show.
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
        << QStringList{"step 2 (set)", "900", "50-800"} << 0 << true;
    // The start of 100 is fine and only the end of 300 is not, so a check of the first value alone
    // would miss this. The message gives the path of types as well, "repeat > ramp", because the
    // ramp's type is known here.
    QTest::newRow("ramp leaves the range")
        << File(R"([{"step": "repeat", "count": 2, "steps": [
    {"step": "ramp", "of": "amplitude", "channel": "CH2", "from": 100, "to": 300, "duration": 5}]}])")
        << QStringList{"step 1.1 (repeat > ramp)", "300"} << 0 << true;
    // The amplitude of 150 is refused because of the limit of 100 in the third column, which
    // badFilesRefused() puts on CH1.
    QTest::newRow("above the safety limit")
        << File(R"([{"step": "set", "channel": "CH1", "amplitude": 150}])")
        << QStringList{"step 1 (set)", "limit 100"} << 100 << true;
    QTest::newRow("unknown channel")
        << File(R"([{"step": "set", "channel": "CH7", "on": true}])")
        << QStringList{"step 1 (set)", "CH7 does not exist"} << 0 << true;
    // The first step is valid, so the first finding must be about step 2. The message is expected
    // to tell the user which slot choice supplies the stream, not just that it is missing.
    QTest::newRow("missing stream")
        << File(R"([{"step": "set", "channel": "CH6", "on": true},
    {"step": "waitUntil", "quantity": "analog1", "above": 2, "timeout": 10}])")
        << QStringList{"step 2 (waitUntil)", "analog1", "choose \"Analog 1\" in a slot"} << 0
        << true;
    QTest::newRow("missing stream of a repeat")
        << File(R"([{"step": "repeat",
    "until": {"quantity": "gasFlow", "above": 2}, "steps": [{"step": "wait", "duration": 1}]}])")
        << QStringList{"step 1 (repeat)", "gasFlow", "\"Gas Flow\""} << 0 << true;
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
    QTest::newRow("board on a wait")
        << File(R"([{"step": "wait", "board": "left", "duration": 1}])")
        << QStringList{"step 1 (wait)", "unknown field \"board\""} << 0 << true;
    // A repeat reads a board only through its "until" condition. With a count there is nothing to
    // read, so a board on it is refused, and the inner steps would have to name theirs themselves.
    QTest::newRow("board on a repeat with a count")
        << File(R"([{"step": "repeat", "board": "left", "count": 2, "steps": [
    {"step": "set", "channel": "CH1", "on": true}]}])")
        << QStringList{"step 1 (repeat)", "\"board\" goes with \"until\" only"} << 0 << true;
    QTest::newRow("board as a number")
        << File(R"([{"step": "set", "board": 2, "channel": "CH1", "on": true}])")
        << QStringList{"step 1 (set)", "\"board\" must be a board's name"} << 0 << true;
    // The name is a single space, so a blank name has to be refused like an empty one.
    QTest::newRow("empty board") << File(R"([{"step": "repeat", "count": 1, "steps": [
    {"step": "waitUntil", "board": " ", "quantity": "flow", "above": 2, "timeout": 5}]}])")
                                 << QStringList{"step 1.1 (repeat > waitUntil)",
                                                "\"board\" must be a board's name"}
                                 << 0 << true;
    // The context of this test has no list of boards set, so any board name is unknown and the
    // message says that the run has its own board only.
    QTest::newRow("a board in a run that has only its own")
        << File(R"([{"step": "set", "board": "left", "channel": "CH1", "on": true}])")
        << QStringList{"step 1 (set) on left", "no board \"left\"", "own board only"} << 0 << true;
    // The one row with canAsk false. The ask step sits inside a repeat, so the check has to look
    // into inner steps too.
    QTest::newRow("ask without anyone to answer")
        << File(R"([{"step": "wait", "duration": 1},
    {"step": "repeat", "count": 2, "steps": [{"step": "ask", "text": "Tube in?"}]}])")
        << QStringList{"step 2.1 (repeat > ask)", "Protocol page"} << 0 << false;
}

void ProtocolFileTest::flowStepChecksAndRuns_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("calibrated");  // CH5 has a curve
    QTest::addColumn<QString>("refusal");  // empty: runs
    QTest::addColumn<int>("amplitude");    // what CH5 is sent
    // The test's curve gives 10 µl/min per volt, so 500 µl/min becomes an amplitude of 50. In the
    // rows that are refused the last column is 0 and is not compared.
    QTest::newRow("flow through the curve")
        << File(R"([{"step": "set", "channel": "CH5", "flow": 500, "on": true}])") << true << ""
        << 50;
    // 125.4 / 10 is 12.54, which rounds to 13. Cutting off the fraction would give 12 and fail the
    // row.
    QTest::newRow("in a repeat") << File(R"([{"step": "repeat", "count": 1, "steps": [
        {"step": "set", "channel": "CH5", "flow": 125.4}]}])")
                                 << true << "" << 13;
    QTest::newRow("uncalibrated channel")
        << File(R"([{"step": "set", "channel": "CH5", "flow": 500}])") << false
        << "step 1 (set): CH5 has no flow curve for this fluid; calibrate it first" << 0;
    QTest::newRow("beyond the curve")
        << File(R"([{"step": "set", "channel": "CH5", "flow": 5000}])") << true
        << "step 1 (set): 5000 µl/min is outside" << 0;
    // 1400 µl/min is within the curve, which ends at 2000, but needs an amplitude of 140 where the
    // test allows CH5 120. The limit has to be applied to the amplitude worked out from the flow,
    // not to the flow.
    QTest::newRow("drive above the limit")
        << File(R"([{"step": "set", "channel": "CH5", "flow": 1400}])") << true
        << "step 1 (set): CH5 amplitude 140 is above its limit 120" << 0;
    QTest::newRow("both amplitude and flow")
        << File(R"([{"step": "set", "channel": "CH5", "flow": 50, "amplitude": 9}])") << true
        << "not both" << 0;
    QTest::newRow("negative flow")
        << File(R"([{"step": "set", "channel": "CH5", "flow": -5}])") << true << "0 or more" << 0;
    QTest::newRow("flow as text") << File(R"([{"step": "set", "channel": "CH5", "flow": "5"}])")
                                  << true << "must be a number" << 0;
}

// A flow is checked and sent as the amplitude the channel's curve gives for it.
void ProtocolFileTest::flowStepChecksAndRuns() {
    QFETCH(QByteArray, json);
    QFETCH(bool, calibrated);
    QFETCH(QString, refusal);
    QFETCH(int, amplitude);
    ProtocolContext context = FullContext();
    // Limits are indexed from 0, so entry 4 is CH5. The value of 120 lets the rows that run
    // through, with 50 and 13, and stops the one that needs 140.
    context.limits.maxAmplitude[4] = 120;
    // CH5's curve: 10 µl/min per volt up to 2000 µl/min.
    context.flowDrive = [calibrated](int channel, double flow, QString* why) -> std::optional<int> {
        if (!calibrated || channel != 4) {
            *why = QStringLiteral("CH%1 has no flow curve for this fluid; calibrate it first.")
                       .arg(channel + 1);
            return std::nullopt;
        }
        if (flow > 2000) {
            *why = QStringLiteral("%1 µl/min is outside the curve.").arg(flow);
            return std::nullopt;
        }
        return int(std::lround(flow / 10));
    };
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    // One message for both stages: the parser's error, or the checker's first finding if the file
    // parsed. It stays empty when both accept the file.
    QString message = loaded.error;
    if (loaded.protocol) {
        const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
        message = findings.isEmpty() ? QString() : findings.first().Text();
    }
    // An empty refusal needs its own branch, because every string contains the empty string and
    // contains() alone would pass a row that should have run but was refused.
    QVERIFY2(refusal.isEmpty() ? message.isEmpty() : message.contains(refusal),
             qPrintable(message));
    if (!refusal.isEmpty())
        return;
    // Saved as a flow, not as the drive it ran at.
    QVERIFY(ProtocolFile::Serialize(*loaded.protocol).contains("\"flow\""));
    // The clock, the gate and the reader are declared before the runner that is given them, so
    // they are destroyed after it. The clock is virtual: AdvanceTo() moves the time on without the
    // test having to wait.
    VirtualClock clock;
    FakeRunnerGate gate(clock);
    FakeReader reader;
    ProtocolRunner runner(gate, clock, &reader, nullptr);
    QString error;
    QVERIFY2(runner.Start(*loaded.protocol, context, &error), qPrintable(error));
    clock.AdvanceTo(1000ms);
    // Collects the amplitudes sent to CH5 and compares the whole list, so a second send fails the
    // test just as a wrong or missing value does.
    QList<int> amplitudes;
    for (const FakeRunnerGate::Sent& s : gate.sent) {
        if (s.command.op == BoardCommand::Op::SetAmplitude && s.command.index == 4)
            amplitudes << s.command.value;
    }
    QCOMPARE(amplitudes, QList<int>{amplitude});
}

void ProtocolFileTest::badFilesRefused() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, expected);
    QFETCH(int, amplitudeLimit);
    QFETCH(bool, canAsk);

    ProtocolContext context = FullContext();
    context.canAsk = canAsk;
    // 0 stands for no limit of the row's own and leaves what FullContext() set. Entry 0 of the
    // limits is CH1.
    if (amplitudeLimit > 0)
        context.limits.maxAmplitude[0] = amplitudeLimit;

    QString message;
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    // Set up before it is known whether the file parses, so the checks at the end cover both
    // cases. For a file that does not parse, the runner is not started at all.
    VirtualClock clock;
    FakeRunnerGate gate(clock);
    FakeReader reader;
    ProtocolRunner runner(gate, clock, &reader, nullptr);
    if (!loaded.protocol) {
        message = loaded.error;
    } else {
        const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
        QVERIFY2(!findings.isEmpty(), "the checker let a bad protocol through");
        message = findings.first().Text();
        QString startError;
        // Start() has to refuse by itself, whether or not its caller ran the checker first. Its
        // message must begin with the checker's first finding but may go on after it, so only that
        // many characters are compared.
        QVERIFY(!runner.Start(*loaded.protocol, context, &startError));
        QCOMPARE(startError.left(message.size()), message);
        // Ten minutes of virtual time. A runner that reported a refusal but had still scheduled
        // something would send it now and fail the check of gate.sent.
        clock.AdvanceTo(600000ms);
    }
    for (const QString& part : std::as_const(expected))
        QVERIFY2(message.contains(part), qPrintable(message));
    // A refusal must leave no trace: no command sent, no ownership taken at the gate and the
    // runner still idle.
    QVERIFY(gate.sent.isEmpty());
    QVERIFY(gate.owners.empty());
    QCOMPARE(runner.GetState(), ProtocolRunner::State::Idle);
}

// The checker puts each command to the gate's own check: what the gate would
// refuse halfway through is refused before the start, with the gate's reason.
void ProtocolFileTest::gateRefusalsFoundBeforeTheRun_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("limitKind");  // 0 amplitude, 1 frequency, 2 regulation target ceiling
    QTest::addColumn<int>("channel");    // 1..6 for the amplitude and frequency limits
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("reason");

    // The step sets no amplitude, yet switching on has to drive CH6 with at least the driver's
    // lowest, 80, which a limit of 50 does not allow. The wait in front shows that the right step
    // is named.
    QTest::newRow("switched on under a limit below the driver's lowest amplitude")
        << File(R"([{"step": "wait", "duration": 1},
    {"step": "set", "channel": "CH6", "on": true}])")
        << 0 << 6 << 50 << "step 2 (set): CH6 limit 50 is below the driver's lowest amplitude 80";
    // The limit is put on CH2 while the step names CH1. CH1 to CH4 share one frequency, so 700 Hz
    // for CH1 would also reach CH2 and break its limit of 600 Hz.
    QTest::newRow("frequency above a limit of another channel of the group")
        << File(R"([{"step": "set", "channel": "CH1", "frequency": 700}])") << 1 << 2 << 600
        << "step 1 (set): CH1-CH4 frequency 700 Hz is above its limit 600 Hz";
    // The ramp starts at 50, inside the limit of 150, and breaks it only on the way to 200. It
    // must be refused before the start and not when it gets there.
    QTest::newRow("ramp ends above the amplitude limit")
        << File(R"([{"step": "ramp", "of": "amplitude", "channel": "CH2", "from": 50, "to": 200,
    "duration": 2}])")
        << 0 << 2 << 150 << "step 1 (ramp): CH2 amplitude 200 is above its limit 150";
    // The channel column is 0 because the ceiling belongs to no channel. The test subtracts 1 from
    // it only for the two limits that are kept per channel.
    QTest::newRow("regulation target above the ceiling")
        << File(R"([{"step": "set", "regulation": {"type": "indirect", "target": 900}}])") << 2 << 0
        << 800 << "step 1 (set): Regulation target 900 is above the ceiling 800";
}

void ProtocolFileTest::gateRefusalsFoundBeforeTheRun() {
    QFETCH(QByteArray, json);
    QFETCH(int, limitKind);
    QFETCH(int, channel);
    QFETCH(int, limit);
    QFETCH(QString, reason);
    ProtocolContext context = FullContext();
    if (limitKind == 0)
        context.limits.maxAmplitude[channel - 1] = limit;
    else if (limitKind == 1)
        context.limits.maxFrequency[channel - 1] = limit;
    else
        context.limits.targetCeiling = limit;

    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    // These files must parse. A parser error here would mean that the row no longer tests the
    // checker.
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
    QVERIFY2(!findings.isEmpty(), "the checker let through what the gate refuses");
    QVERIFY2(findings.first().Text().startsWith(reason), qPrintable(findings.first().Text()));

    // The same protocol within the limits passes.
    const ProtocolContext open = FullContext();
    // Proves that the row's limit alone caused the refusal. Without this a protocol that is faulty
    // for some other reason could pass the test above.
    const QList<ProtocolFinding> none = CheckProtocol(*loaded.protocol, open);
    QVERIFY2(none.isEmpty(), qPrintable(none.value(0).Text()));
}

// The planned length is capped and its sums saturate instead of overflowing.
// A switch-on without a frequency step runs at the frequency the board has
// when the run starts: the check refuses one above the limit before the run.
void ProtocolFileTest::switchOnHearsTheBoardsFrequency_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("boardFrequency");  // CH6's group, -1: not known to the check
    QTest::addColumn<bool>("refused");
    // The two protocols differ only in the frequency of the step. It decides whether the check
    // must rely on the board's present frequency or can use the one the step sets.
    const QByteArray plain = File(R"([{"step": "set", "channel": "CH6", "on": true}])");
    const QByteArray withFrequency =
        File(R"([{"step": "set", "channel": "CH6", "frequency": 50, "on": true}])");
    QTest::newRow("the board at 100 Hz, above the limit") << plain << 100 << true;
    QTest::newRow("the board at 40 Hz") << plain << 40 << false;
    // With no frequency known the check has nothing to compare with the limit, so it reports no
    // finding.
    QTest::newRow("the board's frequency not known here") << plain << -1 << false;
    // The step's 50 Hz replaces the board's 100 Hz in the check. It is equal to the limit, and
    // equal is allowed.
    QTest::newRow("a step sets 50 Hz first") << withFrequency << 100 << false;
}

void ProtocolFileTest::switchOnHearsTheBoardsFrequency() {
    QFETCH(QByteArray, json);
    QFETCH(int, boardFrequency);
    QFETCH(bool, refused);
    ProtocolContext context = FullContext();
    // Two different indexes are in play: limits are kept per channel, so 5 is CH6, while
    // frequencies are kept per group, where CH6 belongs to group 2. A board frequency of -1 leaves
    // the group as FullContext() has it.
    context.limits.maxFrequency[5] = 50;
    if (boardFrequency >= 0)
        context.groupFrequency[2] = boardFrequency;
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
    QCOMPARE(!findings.isEmpty(), refused);
    if (refused)
        QVERIFY2(findings.first().Text().startsWith(QStringLiteral(
                     "step 1 (set): CH6 would run at 100 Hz, above the CH6 limit 50")),
                 qPrintable(findings.first().Text()));
}

void ProtocolFileTest::overlongPlansRefused_data() {
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<qint64>("plannedMs");  // -1: not checked

    // The value that a saturated sum stops at, the largest a qint64 holds. A sum that wrapped
    // round instead could come out small or negative and pass the cap.
    constexpr qint64 kLongest = std::numeric_limits<qint64>::max();
    constexpr qint64 kWeekMs = 7LL * 24 * 3600 * 1000;
    // 2^100 passes of 1000 ms are far beyond 2^63, so the planned length must be exactly the
    // largest qint64.
    QTest::newRow("100 nested repeats of 2 around a second")
        << Nested(100, 2, R"({"step": "wait", "duration": 1})") << true << kLongest;
    // 2147483647 times 604800000 ms is about 1.3e18, which still fits below 9.2e18. The exact
    // product is expected here; saturating too early would fail the row. The cast makes the
    // multiplication 64 bits wide.
    QTest::newRow("2^31-1 passes of a week")
        << Nested(1, 2147483647, R"({"step": "wait", "duration": 604800})") << true
        << qint64(2147483647) * kWeekMs;
    // The same as the row above inside another 2147483647 passes, which takes the product past the
    // range, so it saturates.
    QTest::newRow("2^31-1 passes of a week, twice")
        << Nested(2, 2147483647, R"({"step": "wait", "duration": 604800})") << true << kLongest;
    // Passes without any duration are still spaced by kIdlePassMs. The spacing lies between
    // passes, so there is one gap fewer than passes: 2147483646 for 2147483647. Such a plan is not
    // free of time and has to meet the cap too.
    QTest::newRow("2^31-1 passes that take no time")
        << Nested(1, 2147483647, R"({"step": "set", "valve": 1, "open": true})") << true
        << qint64(2147483646) * kIdlePassMs;
    // 2^64 passes, more than a 64-bit count can hold. Only the refusal is tested; -1 leaves the
    // planned length unchecked.
    QTest::newRow("64 nested repeats of 2 that take no time")
        << Nested(64, 2, R"({"step": "set", "valve": 1, "open": true})") << true << qint64(-1);
    // This row and the next lie on either side of the cap: 52 weeks are 364 days and pass, 53
    // weeks are 371 days and are refused.
    QTest::newRow("52 weeks pass")
        << Nested(1, 52, R"({"step": "wait", "duration": 604800})") << false << 52 * kWeekMs;
    QTest::newRow("53 weeks are refused")
        << Nested(1, 53, R"({"step": "wait", "duration": 604800})") << true << 53 * kWeekMs;
}

void ProtocolFileTest::overlongPlansRefused() {
    QFETCH(QByteArray, steps);
    QFETCH(bool, refused);
    QFETCH(qint64, plannedMs);
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(File(steps.constData()));
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    if (plannedMs >= 0)
        QCOMPARE(PlannedDurationMs(loaded.protocol->steps), plannedMs);
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, FullContext());
    if (!refused) {
        QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).Text()));
        return;
    }
    QVERIFY(!findings.isEmpty());
    // The finding about the length is looked for at the end of the list, unlike in the other tests
    // here, which read the first one.
    QVERIFY2(findings.last().Text().contains(QLatin1String("more than a year")),
             qPrintable(findings.last().Text()));

    VirtualClock clock;
    FakeRunnerGate gate(clock);
    ProtocolRunner runner(gate, clock, nullptr, nullptr);
    // Refused by the runner as well, here without a reader and without asking for the error text.
    QVERIFY(!runner.Start(*loaded.protocol, FullContext()));
    QVERIFY(gate.sent.isEmpty());
}

// Only a plain file is read, and never more than the limit and one byte: a
// device never ends and a pipe would hold the open for ever.
void ProtocolFileTest::onlyPlainFilesRead_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // The path is a link, so what counts is the file it leads to. Reading /dev/zero to its end
    // would not finish.
    QTest::newRow("link to /dev/zero") << "zero"
                                       << "not a plain file";
    QTest::newRow("link to /dev/null") << "null"
                                       << "not a plain file";
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does. If
    // Load() opened it in the ordinary way, the test would hang rather than fail.
    QTest::newRow("named pipe nobody writes to") << "fifo"
                                                 << "not a plain file";
    QTest::newRow("folder") << "folder"
                            << "not a plain file";
    // One byte over the limit, to test the edge itself: 4194305 bytes where 4 MB is 4194304.
    QTest::newRow("plain file one byte over 4 MB") << "large"
                                                   << "larger than 4 MB";
}

void ProtocolFileTest::onlyPlainFilesRead() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    // The folder and what is in it are removed when dir goes out of scope, so a pipe or a 4 MB
    // file is not left behind.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    if (kind == QLatin1String("zero") || kind == QLatin1String("null")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/") + kind, path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray text = File(R"([{"step": "wait", "duration": 1}])");
        // Filled up with spaces, which JSON allows after the last brace. The content stays a valid
        // protocol, so the size is the one reason left to refuse it.
        text += QByteArray(4 * 1024 * 1024 + 1 - text.size(), ' ');
        QCOMPARE(file.write(text), qint64(4 * 1024 * 1024 + 1));
    }
    const ProtocolFile::LoadResult loaded = ProtocolFile::Load(path);
    QVERIFY(!loaded.protocol);
    QVERIFY2(loaded.error.contains(reason), qPrintable(loaded.error));
    // The message must name the file too, as the reason alone does not tell the user which one was
    // meant.
    QVERIFY2(loaded.error.contains(path), qPrintable(loaded.error));
}

void ProtocolFileTest::saveAndLoadKeepEverything() {
    // Covers each kind of set target, a ramp, a wait with its optional fields, and a repeat with
    // inner steps. The text in the note has a JSON escape and quotation marks, which must come
    // through a save unharmed. The string is raw, so it is the parser that turns the escape into
    // µ.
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
    // Equal texts show that nothing was lost between the first protocol and the reloaded one. A
    // field that the first parse had already dropped would be missing on both sides, so the values
    // are also checked one by one below.
    QCOMPARE(ProtocolFile::Serialize(*second.protocol), ProtocolFile::Serialize(*first.protocol));

    const Protocol& p = *second.protocol;
    QCOMPARE(p.steps.size(), std::size_t(7));
    QCOMPARE(p.steps[0].shape, 3);
    // Names in the file become numbers in memory; "ipa" is fluid 1.
    QCOMPARE(p.steps[2].fluid, 1);
    QCOMPARE(p.steps[3].regulationType, int(kFlowControlIndirect));
    // The file gives times in seconds and the steps hold whole milliseconds: a period of 0.25
    // becomes 250 and a duration of 2.5 becomes 2500.
    QCOMPARE(p.steps[4].periodMs, 250);
    QCOMPARE(p.steps[4].durationMs, 2500);
    QCOMPARE(p.steps[5].condition.low, 1.5);
    QCOMPARE(p.steps[5].condition.holdMs, 500);
    // "goOn" on a timeout is held as the opposite flag, so it must load as false.
    QVERIFY(!p.steps[5].abortOnTimeout);
    QCOMPARE(p.steps[6].maxCount, 7);
    QCOMPARE(p.steps[6].until->test, ProtocolCondition::Test::Below);
    QCOMPARE(p.steps[6].steps[0].text, QString::fromUtf8("pass µl \"quoted\""));
}

// A step's board survives a save, in the place a person reads it, for every
// kind of step that acts on or reads a board, inside repeats too.
void ProtocolFileTest::boardsSurviveSaveAndLoad() {
    // One name contains a space, one step has its board ahead of "step" and one has it last. The
    // inner steps of the repeat include one on another board than the repeat and two that name
    // none.
    const QByteArray json = File(R"([
    {"step": "set", "channel": "CH6", "amplitude": 200, "on": true, "board": "left"},
    {"board": "right", "step": "set", "valve": 1, "open": true},
    {"step": "set", "board": "right", "fluid": "ipa"},
    {"step": "set", "board": "left rig", "regulation": {"type": "indirect", "target": 700}},
    {"step": "ramp", "board": "right", "of": "amplitude", "channel": "CH1", "from": 10, "to": 90,
     "duration": 2},
    {"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 300, "timeout": 10},
    {"step": "repeat", "board": "left", "until": {"quantity": "flow", "above": 3}, "max": 2,
     "steps": [
        {"step": "set", "board": "right", "channel": "CH1", "on": true},
        {"step": "wait", "duration": 1},
        {"step": "set", "channel": "CH1", "on": false}]}])");
    const ProtocolFile::LoadResult first = ProtocolFile::Parse(json);
    QVERIFY2(first.protocol, qPrintable(first.error));
    const QByteArray saved = ProtocolFile::Serialize(*first.protocol);
    const ProtocolFile::LoadResult second = ProtocolFile::Parse(saved);
    QVERIFY2(second.protocol, qPrintable(second.error));
    QCOMPARE(ProtocolFile::Serialize(*second.protocol), saved);

    const std::vector<ProtocolStep>& steps = second.protocol->steps;
    // The boards of the seven outer steps in file order; the last one is the board on which the
    // repeat reads its condition.
    const QStringList boards{"left", "right", "right", "left rig", "right", "left", "left"};
    for (std::size_t i = 0; i < steps.size(); ++i)
        QCOMPARE(steps[i].board, boards[int(i)]);
    QCOMPARE(steps[6].steps[0].board, QStringLiteral("right"));
    // A repeat's board is for its condition and is not passed on. The inner steps that name none
    // keep an empty board, which means the own board, even though the repeat names "left".
    QVERIFY(steps[6].steps[1].board.isEmpty());
    QVERIFY(steps[6].steps[2].board.isEmpty());
    // The file had "board" first in this step. Saving puts it straight after "step".
    QVERIFY2(saved.contains(R"({ "step": "set", "board": "right", "valve": 1, "open": true })"),
             saved.constData());
    // Steps without a board are written as before.
    QVERIFY2(saved.contains(R"({ "step": "set", "channel": "CH1", "on": false })"),
             saved.constData());

    // Edited in place, the board is one of the step's fields.
    ProtocolStep edited = steps[5];
    const QString fields = ProtocolFile::StepFieldsText(edited);
    QVERIFY2(fields.startsWith(QLatin1String("\"board\": \"left\", ")), qPrintable(fields));
    QString error;
    // The replacement works on a copy, as the unchanged fields are needed again below. The type is
    // passed separately because the text of the fields does not contain "step".
    QVERIFY2(ProtocolFile::ParseStepFields(
                 edited.type, QString(fields).replace("\"left\"", "\"right\""), edited, &error),
             qPrintable(error));
    QCOMPARE(edited.board, QStringLiteral("right"));
    // The text now starts at "quantity" and has no board, while the step still has "right" from
    // the edit before. Parsing must clear a field that the text leaves out, or a board deleted by
    // the user would stay.
    QVERIFY(ProtocolFile::ParseStepFields(
        edited.type, fields.mid(fields.indexOf(QLatin1String("\"quantity\""))), edited, &error));
    QVERIFY(edited.board.isEmpty());

    // Where a message names such a step, it names its board.
    QCOMPARE(DescribePath(steps, {6, 0}), QStringLiteral("step 7.1 (repeat > set) on right"));
    // The wait names no board, so none is shown, although the repeat it is in has one.
    QCOMPARE(DescribePath(steps, {6, 1}), QStringLiteral("step 7.2 (repeat > wait)"));
}

// Each step is checked against its own board: its drivers, its limits, its
// streams and what earlier steps on it set; a board nobody has is refused
// with the names there are.
void ProtocolFileTest::stepsCheckedAgainstTheirBoard_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("expected");  // all in the first finding; empty: it may run

    // The rows rely on the boards that the test sets up. The own board allows CH1 an amplitude of
    // 30, "left" sends the liquid flow only, and "right" has no kDriverTovan and allows CH1 50.
    QTest::newRow("a board nobody has")
        << File(R"([{"step": "set", "channel": "CH1", "on": true},
    {"step": "set", "board": "middle", "channel": "CH1", "on": true}])")
        << QStringList{"step 2 (set) on middle", "no board \"middle\"", "own, left, right"};
    QTest::newRow("a driver missing on the named board")
        << File(
               R"([{"step": "set", "board": "right", "channel": "CH6", "amplitude": 200, "on": true}])")
        << QStringList{"step 1 (set) on right", "CH6 has no pump driver installed"};
    // The same step as in the row above, on "left" and on the own board. Both have the driver, so
    // only the board named may decide.
    QTest::newRow("the same channel on a board that has the driver")
        << File(
               R"([{"step": "set", "board": "left", "channel": "CH6", "amplitude": 200, "on": true},
    {"step": "set", "channel": "CH6", "amplitude": 200, "on": true}])")
        << QStringList{};
    // 80 is above the 50 of "right" and also above the 30 of the own board. The number in the
    // message tells which of the two limits was used.
    QTest::newRow("the named board's limit")
        << File(R"([{"step": "repeat", "count": 2, "steps": [
    {"step": "set", "board": "right", "channel": "CH1", "amplitude": 80, "on": true}]}])")
        << QStringList{"step 1.1 (repeat > set) on right",
                       "CH1 amplitude 80 is above its limit 50"};
    // 80 would break the own board's limit of 30, so the row passes only if that limit is left out
    // of the check for "left".
    QTest::newRow("the own board's limit is not the named board's")
        << File(
               R"([{"step": "set", "board": "left", "channel": "CH1", "amplitude": 80, "on": true}])")
        << QStringList{};
    // "Right" finds the board "right", as case does not matter, while the message repeats the name
    // as the file spells it. The ramp ends at 60, above the limit of 50.
    QTest::newRow("a ramp of the named board's limit")
        << File(R"([{"step": "ramp", "board": "Right", "of": "amplitude", "channel": "CH1",
    "from": 10, "to": 60, "duration": 2}])")
        << QStringList{"step 1 (ramp) on Right", "limit 50"};
    QTest::newRow("a stream the named board does not send")
        << File(R"([{"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 3,
    "timeout": 5}])")
        << QStringList{"step 1 (waitUntil) on left", "pressure"};
    QTest::newRow("a repeat until on the named board's stream")
        << File(
               R"([{"step": "repeat", "board": "left", "until": {"quantity": "pressure", "above": 3},
    "steps": [{"step": "wait", "duration": 1}]}])")
        << QStringList{"step 1 (repeat) on left", "pressure"};
    // The ramp has no "from" and would start at the last frequency set. That was set on the own
    // board, so nothing is known for "right" and the start is missing.
    QTest::newRow("the own board's frequency does not start the named board's ramp")
        << File(R"([{"step": "set", "channel": "CH1", "frequency": 100},
    {"step": "ramp", "board": "right", "of": "frequency", "channel": "CH1", "to": 200,
    "duration": 2}])")
        << QStringList{"step 2 (ramp) on right", "\"from\""};
    // Two spellings of one board must share what is remembered about it, or the ramp would find no
    // frequency to start from.
    QTest::newRow("the named board's own frequency starts its ramp")
        << File(R"([{"step": "set", "board": "right", "channel": "CH1", "frequency": 100},
    {"step": "ramp", "board": "RIGHT", "of": "frequency", "channel": "CH1", "to": 200,
    "duration": 2}])")
        << QStringList{};
    // The own board is reached by its name in the first step and by leaving the name out in the
    // second. Both must lead to the same remembered frequency.
    QTest::newRow("the own board by its name")
        << File(R"([{"step": "set", "board": "own", "channel": "CH1", "frequency": 100},
    {"step": "ramp", "of": "frequency", "channel": "CH1", "to": 200, "duration": 2}])")
        << QStringList{};
}

void ProtocolFileTest::stepsCheckedAgainstTheirBoard() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, expected);
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(json);
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));

    VirtualClock clock;
    FakeRunnerGate ownGate(clock);
    FakeReader ownReader;
    FakeBoards boards(clock);
    boards.NameOwn(QStringLiteral("own"), ownGate, ownReader);
    ProtocolContext own = FullContext();
    own.limits.maxAmplitude[0] = 30;  // below every amplitude the rows set
    // The context holds a pointer to a local object, so boards must be there for as long as own is
    // used.
    own.boards = &boards;
    ProtocolContext left = FullContext();
    left.streams = {SensorKind::LiquidFlow};
    // The reference is used again at the end of the test, after a second board was added, so the
    // test depends on Add() leaving earlier entries where they are.
    FakeBoards::Entry& leftBoard = boards.Add(QStringLiteral("left"), left);
    ProtocolContext right = FullContext();
    right.driverInstalled[kDriverTovan] = false;
    right.limits.maxAmplitude[0] = 50;
    FakeBoards::Entry& rightBoard = boards.Add(QStringLiteral("right"), right);

    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, own);
    ProtocolRunner runner(ownGate, clock, &ownReader, nullptr);
    QString error;
    // Started whatever the checker found, so that the runner and the checker are compared on the
    // same protocol and must agree both ways.
    const bool started = runner.Start(*loaded.protocol, own, &error);
    if (expected.isEmpty()) {
        QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).Text()));
        QVERIFY2(started, qPrintable(error));
        // The run has begun by now. It is ended here, as this test is about the check and not
        // about what the steps do.
        runner.Abort();
        return;
    }
    QVERIFY2(!findings.isEmpty(), "the checker let it through");
    for (const QString& part : std::as_const(expected))
        QVERIFY2(findings.first().Text().contains(part), qPrintable(findings.first().Text()));
    QVERIFY(!started);
    QVERIFY(error.startsWith(findings.first().Text()));
    // All three gates are looked at, not just that of the step refused: a protocol that spans
    // boards must not have started on one of them when another is at fault.
    for (const FakeRunnerGate* gate : {&ownGate, &leftBoard.gate, &rightBoard.gate}) {
        QVERIFY(gate->sent.isEmpty());
        QVERIFY(gate->owners.empty());
    }
}

void ProtocolFileTest::saveFailureKeepsOldFile() {
    QTemporaryDir dir;
    // The temporary folder exists but the one inside it does not, so there is nowhere to write to.
    // Save() has to return false and give a message.
    const QString path = dir.filePath(QStringLiteral("missing-folder/p.json"));
    QString error;
    QVERIFY(!ProtocolFile::Save(Protocol{}, path, &error));
    QVERIFY2(error.contains(QLatin1String("Cannot save")), qPrintable(error));
}

void ProtocolFileTest::examples_data() {
    QTest::addColumn<QString>("path");
    const QStringList files = ExampleFiles();
    // Without this a wrong folder would give no rows and so test no example at all.
    QVERIFY(files.size() >= 3);
    for (const QString& file : files)
        QTest::newRow(qPrintable(QFileInfo(file).fileName())) << file;
}

void ProtocolFileTest::examples() {
    QFETCH(QString, path);
    const ProtocolFile::LoadResult loaded = ProtocolFile::Load(path);
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    // The simulated board's default drivers, flow and pressure in the slots,
    // and as many such boards as the steps name.
    VirtualClock clock;
    FakeBoards boards(clock);
    ProtocolContext context = FullContext();
    context.boards = &boards;
    // Names from the steps inside repeats are included. The boards get the same readings as the
    // own board below, so a wait for pressure or flow can end on any of them.
    for (const QString& name : BoardNames(loaded.protocol->steps)) {
        FakeBoards::Entry& board = boards.Add(name);
        board.reader.values[SensorKind::Pressure] = {840, true};
        board.reader.values[SensorKind::LiquidFlow] = {1400, true};
    }
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
    QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).Text()));
    // Two minutes, the same time that the run below is given. This is the planned length, worked
    // out without running.
    QVERIFY(PlannedDurationMs(loaded.protocol->steps) <= 120000);
    // Saving writes the file as a person wrote it, byte for byte.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared as text and not as bytes, so that a failure shows readable characters. An example
    // edited by hand must therefore keep to the layout that Serialize() writes.
    QCOMPARE(QString::fromUtf8(ProtocolFile::Serialize(*loaded.protocol)),
             QString::fromUtf8(file.readAll()));

    // A run with the pressure that the simulated board reaches ends in time.
    FakeRunnerGate gate(clock);
    FakeReader reader;
    reader.values[SensorKind::Pressure] = {840, true};
    reader.values[SensorKind::LiquidFlow] = {1400, true};
    ProtocolRunner runner(gate, clock, &reader, nullptr);
    // Connected before the start, so that a run which ends at once is counted too.
    QSignalSpy finished(&runner, &ProtocolRunner::finished);
    QVERIFY(runner.Start(*loaded.protocol, context));
    clock.AdvanceTo(120000ms);
    // Exactly one signal, and with the outcome Completed, so a run that ended early for another
    // reason does not pass.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].value<ProtocolRunner::Outcome>(), ProtocolRunner::Outcome::Completed);
    // An example may act on named boards only and send nothing to the own gate, so the commands of
    // all its boards are added up.
    qsizetype sent = gate.sent.size();
    for (const QString& name : BoardNames(loaded.protocol->steps))
        sent += boards.EntryOf(name)->gate.sent.size();
    QVERIFY(sent > 0);
}

void ProtocolFileTest::examplesOnEveryBoard_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<int>>("drivers");
    // CH1..CH4 with or without their driver, CH5 with either driver or none,
    // CH6 with or without.
    const QList<QList<int>> boards = {{kDriverAltis4, kDriverAltis, kDriverTovan},
                                      {kDriverAltis4, kDriverSalva, kDriverTovan},
                                      {kDriverAltis, kDriverTovan},
                                      {kDriverSalva, kDriverTovan},
                                      {kDriverAltis4, kDriverTovan},
                                      {kDriverTovan},
                                      {kDriverAltis4, kDriverAltis},
                                      {kDriverAltis4, kDriverSalva},
                                      {kDriverAltis},
                                      {kDriverSalva},
                                      {kDriverAltis4},
                                      {}};
    // Each file is paired with each of the 12 sets of drivers: 2 choices for CH1 to CH4, 3 for CH5
    // and 2 for CH6. The row name lists the driver numbers joined by "+", and nothing for the
    // board without drivers.
    for (const QString& file : ExampleFiles()) {
        for (const QList<int>& drivers : boards) {
            QStringList names;
            for (int driver : drivers)
                names << QString::number(driver);
            QTest::addRow("%s drivers %s", qPrintable(QFileInfo(file).fileName()),
                          qPrintable(names.join(QLatin1Char('+'))))
                << file << drivers;
        }
    }
}

// Every example runs on every board, or its description says what it needs
// and the refusal repeats that sentence.
void ProtocolFileTest::examplesOnEveryBoard() {
    QFETCH(QString, path);
    QFETCH(QList<int>, drivers);
    const ProtocolFile::LoadResult loaded = ProtocolFile::Load(path);
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    ProtocolContext context = FullContext();
    // Clears what FullContext() installed, so that the row's drivers are the only ones. This has
    // to come before the boards are added, as they are given this context.
    for (bool& installed : context.driverInstalled)
        installed = false;
    for (int driver : drivers)
        context.driverInstalled[driver] = true;
    // Every board the steps name is such a board too.
    VirtualClock boardClock;
    FakeBoards boards(boardClock);
    context.boards = &boards;
    for (const QString& name : BoardNames(loaded.protocol->steps))
        boards.Add(name, context);
    const QList<ProtocolFinding> findings = CheckProtocol(*loaded.protocol, context);
    // With a driver on every channel it uses, whichever model, it must run.
    const QSet<int> channels = ChannelsUsed(loaded.protocol->steps);
    // An example that uses no pump channel meets this condition on every board, since all_of is
    // true for an empty set, and so must pass even without any driver. Channels count from 1 in
    // the set and from 0 in ChannelInstalled().
    if (std::all_of(channels.begin(), channels.end(), [&](int channel) {
            return ChannelInstalled(context.driverInstalled, channel - 1);
        })) {
        QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).Text()));
    }
    // A driver may be missing and the example still check clean. There is no refusal to explain
    // then.
    if (findings.isEmpty())
        return;
    const QString description = loaded.protocol->description;
    const qsizetype needs = description.indexOf(QLatin1String("Needs "));
    QVERIFY2(needs >= 0, qPrintable(QStringLiteral("refused without saying what it needs: ") +
                                    findings.first().Text()));
    // Takes the text from "Needs " up to and including the next full stop. In "Ramps CH5. Needs
    // CH6." the sentence starts at 11 and its full stop is at 20, so the length is 20 + 1 - 11 =
    // 10. A full stop inside the sentence, as in 0.5, would cut it short.
    const QString sentence = description.mid(needs, description.indexOf('.', needs) + 1 - needs);
    // One finding with the sentence is enough, as a missing driver can lead to several findings
    // about different steps.
    QVERIFY2(std::any_of(findings.begin(), findings.end(),
                         [&](const ProtocolFinding& f) { return f.Text().contains(sentence); }),
             qPrintable(findings.first().Text()));
    // A run refused says it too.
    VirtualClock clock;
    FakeRunnerGate gate(clock);
    ProtocolRunner runner(gate, clock, nullptr, nullptr);
    QString error;
    QVERIFY(!runner.Start(*loaded.protocol, context, &error));
    QVERIFY2(error.contains(sentence), qPrintable(error));
}

// "step" first and the members in the documented order, whatever order the
// file had; loading takes any order.
void ProtocolFileTest::savedKeysInReadingOrder() {
    // The members are shuffled in every step and inside the regulation and "until" objects, so the
    // order written can come from the serializer alone.
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(File(R"([
        {"on": true, "amplitude": 20, "channel": "CH1", "step": "set", "frequency": 100, "shape": 2},
        {"regulation": {"running": true, "target": 500, "type": "lowDirect"}, "step": "set"},
        {"timeout": 5, "onTimeout": "goOn", "hold": 1, "between": [1, 2], "step": "waitUntil",
         "quantity": "flow"},
        {"steps": [{"text": "x", "step": "note"}], "until": {"below": 3, "quantity": "pressure"},
         "max": 4, "step": "repeat"},
        {"period": 0.5, "to": 150, "duration": 30, "from": 50, "channel": "CH5", "of": "amplitude",
         "step": "ramp"}])"));
    QVERIFY2(loaded.protocol, qPrintable(loaded.error));
    // A copy, as the name and the description are not in the text parsed and are added by hand to
    // show where they are written.
    Protocol protocol = *loaded.protocol;
    protocol.name = QStringLiteral("Order");
    protocol.description = QStringLiteral("Keys as documented");
    // Pins the whole layout: a step takes one line, a repeat opens a list with its inner steps one
    // level deeper, whole numbers have no decimals and the text ends with a line break. A change
    // to the layout also means saving the example files anew, as examples() compares them with
    // this output.
    QCOMPARE(QString::fromUtf8(ProtocolFile::Serialize(protocol)), QStringLiteral(R"({
    "format": "pulsaverde-protocol",
    "version": 1,
    "name": "Order",
    "description": "Keys as documented",
    "steps": [
        { "step": "set", "channel": "CH1", "frequency": 100, "amplitude": 20, "shape": 2, "on": true },
        { "step": "set", "regulation": { "type": "lowDirect", "target": 500, "running": true } },
        { "step": "waitUntil", "quantity": "flow", "between": [1, 2], "hold": 1, "timeout": 5, "onTimeout": "goOn" },
        { "step": "repeat", "until": { "quantity": "pressure", "below": 3 }, "max": 4, "steps": [
            { "step": "note", "text": "x" }
        ] },
        { "step": "ramp", "of": "amplitude", "channel": "CH5", "from": 50, "to": 150, "duration": 30, "period": 0.5 }
    ]
}
)"));
    // An empty name or description is left out rather than written as an empty string, and a
    // protocol without steps has its brackets on one line.
    QCOMPARE(ProtocolFile::Serialize(Protocol{}), QByteArray(R"({
    "format": "pulsaverde-protocol",
    "version": 1,
    "steps": []
}
)"));
}

// Runs without a GUI application, so no display is needed. The moc file included below is
// necessary because the class with Q_OBJECT is declared in a .cpp file and not in a header.
QTEST_GUILESS_MAIN(ProtocolFileTest)
#include "tst_protocol_file.moc"
