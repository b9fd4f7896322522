// What `--run` prints in each mode: a terminal gets the steps and one line
// updated in place while a wait until waits; a pipe gets the steps only;
// quiet gets the start and the end.
#include <QtTest>

#include "programs/RunProgress.h"
#include "protocol/ProtocolFile.h"

namespace {

// The plan counts the wait until with its full timeout, not its hold, so 60 s + 2 s gives the 62 s
// in the expected texts. The steps must keep their order, since the test addresses them as {0} and
// {1}.
Protocol TwoSteps() {
    const ProtocolFile::LoadResult loaded = ProtocolFile::Parse(R"({
        "format": "pulsaverde-protocol", "version": 1, "name": "Fill",
        "steps": [
            {"step": "waitUntil", "quantity": "pressure", "above": 300, "hold": 10, "timeout": 60},
            {"step": "wait", "duration": 2}]})");
    // QVERIFY would not work here: on failure it leaves the function with a plain return, and this
    // one has to return a Protocol. qFatal ends the whole test program instead.
    if (!loaded.protocol)
        qFatal("fixture does not load: %s", qPrintable(loaded.error));
    return *loaded.protocol;
}

}  // namespace

class RunProgressTest : public QObject {
    Q_OBJECT
private slots:
    // Quiet wins over the other flags: the quiet pipe row stays Quiet although steps is set.
    // Without quiet, a terminal gets Terminal, and a pipe needs steps to get Lines.
    void modeFollowsQuietAndTerminal_data() {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("steps");
        QTest::addColumn<RunProgress::Mode>("mode");
        QTest::newRow("terminal") << false << true << false << RunProgress::Mode::Terminal;
        QTest::newRow("pipe") << false << false << false << RunProgress::Mode::Quiet;
        QTest::newRow("pipe with --steps") << false << false << true << RunProgress::Mode::Lines;
        QTest::newRow("quiet terminal") << true << true << false << RunProgress::Mode::Quiet;
        QTest::newRow("quiet pipe") << true << false << true << RunProgress::Mode::Quiet;
    }
    void modeFollowsQuietAndTerminal() {
        QFETCH(bool, quiet);
        QFETCH(bool, terminal);
        QFETCH(bool, steps);
        QFETCH(RunProgress::Mode, mode);
        QCOMPARE(RunProgress::ModeFor(quiet, terminal, steps), mode);
    }

    void printsPerMode_data() {
        QTest::addColumn<RunProgress::Mode>("mode");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray started =
            "Connecting to SIM1 ...\nStarted \"Fill\": 2 steps, planned up to 62 s\n";
        // Times are right-aligned in nine characters with three decimals, so 0 ms gets four
        // leading spaces and 12100 ms gets three.
        const QByteArray step1 = "[    0.000 s] step 1 (waitUntil): ";
        // The carriage return goes back to the start of the line and the K sequence erases to its
        // end, so a shorter text leaves no rest of a longer one. Step 2 wipes the waiting line the
        // same way before it prints.
        QTest::newRow("terminal")
            << RunProgress::Mode::Terminal
            << QByteArray(started + step1 +
                          "wait until pressure above 300 mbar for 10 s (timeout 60 s, then abort)\n"
                          "\r  Waiting for pressure above 300 mbar for 10 s: now no value (not "
                          "streamed), held 0 s, 59 s left\033[K"
                          "\r  Waiting for pressure above 300 mbar for 10 s: now 302 mbar, held "
                          "2 s, 50 s left\033[K"
                          "\r\033[K[   12.100 s] step 2 (wait): wait 2 s\n"
                          "Completed\n");
        QTest::newRow("pipe") << RunProgress::Mode::Lines
                              << QByteArray(
                                     started + step1 +
                                     "wait until pressure above 300 mbar for 10 s (timeout 60 s, "
                                     "then abort)\n[   12.100 s] step 2 (wait): wait 2 s\n"
                                     "Completed\n");
        QTest::newRow("quiet") << RunProgress::Mode::Quiet
                               << QByteArray(
                                      "Started \"Fill\": 2 steps, planned up to 62 s\n"
                                      "Completed\n");
    }
    void printsPerMode() {
        QFETCH(RunProgress::Mode, mode);
        QFETCH(QByteArray, expected);
        QByteArray out;
        // The lambda holds a reference to out, so out is declared first and outlives progress.
        RunProgress progress(mode, [&out](const QByteArray& bytes) { out += bytes; });
        const Protocol protocol = TwoSteps();
        progress.Detail(QStringLiteral("Connecting to SIM1 ..."));
        progress.Started(protocol);
        progress.StepStarted(protocol.steps, {0}, 0);
        ProtocolRunner::Waiting waiting;
        waiting.condition = protocol.steps[0].condition;
        // Time left is rounded up, 58100 ms to 59 s. With value and heldMs still untouched, the
        // line says no value and held 0 s.
        waiting.timeLeftMs = 58100;
        progress.Waiting(waiting);
        waiting.value = 301.5;  // pressure shows no decimals
        // Held time is rounded down, 2300 ms to 2 s, while the 49100 ms left are rounded up to 50
        // s.
        waiting.heldMs = 2300;
        waiting.timeLeftMs = 49100;
        progress.Waiting(waiting);
        progress.StepStarted(protocol.steps, {1}, 12100);
        progress.Waiting(std::nullopt);  // nothing left to clear
        progress.Line(QStringLiteral("Completed"));
        QCOMPARE(QString::fromUtf8(out), QString::fromUtf8(expected));
    }
};

QTEST_GUILESS_MAIN(RunProgressTest)
#include "tst_run_progress.moc"
