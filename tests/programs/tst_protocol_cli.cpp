// The program run without a window (pulsaverde --run FILE --port NAME) against
// the simulated board: the exit code tells how the run ended, and what reached
// the wire says that everything was switched off.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "SimBoard.h"
#include "limits/SafetySettings.h"
#include "programs/ProtocolCli.h"
#include "support/TestEnvironment.h"

namespace {

// Commands that drive an output: amplitude/on, frequency, valves, shapes.
const QRegularExpression kDriving(QStringLiteral("^(P\\dV|F\\d=|V\\d|S\\d)"));

// Wraps a comma-separated list of steps in a valid version 1 protocol, so that a test spells out
// just the steps it is about.
QString Steps(const QString& steps) {
    return QStringLiteral(
               "{ \"format\": \"pulsaverde-protocol\", \"version\": 1, \"name\": \"cli\", "
               "\"steps\": [ %1 ] }")
        .arg(steps);
}

// CH1 and CH3 run, then a wait far longer than any test.
const char kLongRun[] =
    "{ \"step\": \"set\", \"channel\": \"CH1\", \"frequency\": 120, \"amplitude\": 100, "
    "\"on\": true },"
    "{ \"step\": \"set\", \"channel\": \"CH3\", \"amplitude\": 90, \"on\": true },"
    "{ \"step\": \"wait\", \"duration\": 600 }";

}  // namespace

class TestProtocolCli : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    // Held by pointer so that init() can put a new board in place of one that was unplugged.
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<QProcess> m_process;
    // Filled by the handlers set in Launch() while the program runs, and completed by Finish().
    // Check the final text only after Finish().
    QString m_out;
    QString m_err;

    // Returns an empty path if the file cannot be opened. Each call overwrites the same run.json.
    // The local QFile is closed on return, so the text is written out before the program is
    // started.
    QString WriteProtocol(const QString& text) {
        const QString path = m_home.filePath(QStringLiteral("run.json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(text.toUtf8());
        return path;
    }

    // Starts the program; it finds the board's link through XDG_RUNTIME_DIR and
    // the settings through XDG_CONFIG_HOME, both this test's own. No display.
    void Launch(const QStringList& arguments, const QString& stdoutPath = {}) {
        m_out.clear();
        m_err.clear();
        m_process = std::make_unique<QProcess>();
        // Has to be set before the start. With a redirect nothing arrives through the pipe, so
        // m_out stays empty until the test fills it itself.
        if (!stdoutPath.isEmpty())
            m_process->setStandardOutputFile(stdoutPath);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_process->setProcessEnvironment(env);
        // The handlers collect output while a test waits, which lets QTRY_ checks on m_out see
        // steps as they are printed.
        connect(m_process.get(), &QProcess::readyReadStandardOutput, this,
                [this] { m_out += QString::fromUtf8(m_process->readAllStandardOutput()); });
        connect(m_process.get(), &QProcess::readyReadStandardError, this,
                [this] { m_err += QString::fromUtf8(m_process->readAllStandardError()); });
        m_process->start(QStringLiteral(PV_PROGRAM_PATH), arguments);
        // A failure here leaves only this helper, not the test that called it. Finish() then finds
        // no running process and returns -1, so the caller's exit code check fails too.
        QVERIFY2(m_process->waitForStarted(5000), qPrintable(m_process->errorString()));
    }
    void LaunchRun(const QString& protocol, const QString& port = QStringLiteral("SIM1"),
                   const QStringList& more = {}) {
        const QString path = WriteProtocol(protocol);
        QVERIFY(!path.isEmpty());
        Launch(QStringList{QStringLiteral("--run"), path, QStringLiteral("--port"), port} + more);
    }
    // The exit code, once the program has ended by itself.
    int Finish() {
        // A program that hangs is killed and reported as -1, a crash as -2. Neither is a normal
        // exit code, so a test expecting one of the program's own codes fails in both cases.
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
            qWarning("the program did not end; stdout:\n%s\nstderr:\n%s", qPrintable(m_out),
                     qPrintable(m_err));
            return -1;
        }
        // Picks up what the handlers have not read yet.
        m_out += QString::fromUtf8(m_process->readAllStandardOutput());
        m_err += QString::fromUtf8(m_process->readAllStandardError());
        if (m_process->exitStatus() != QProcess::NormalExit)
            return -2;
        return m_process->exitCode();
    }
    // What came after the connect's own all off (which ends with the valves to
    // their safe position, closed here): the run's commands.
    QStringList RunCommands() const {
        // For example, a record ending in "V2OFF", "F0=120", "P1V100" gives the last two. If V2OFF
        // is missing, the whole record is returned, so that nothing sent escapes the checks.
        const QStringList all = m_sim->Received();
        const qsizetype connected = all.indexOf(QStringLiteral("V2OFF"));
        return connected < 0 ? all : all.mid(connected + 1);
    }
    // The pattern's V\d also matches a valve command such as V2OFF. The connect's own part
    // therefore has to be cut off first, or a refused run that did connect would seem to have
    // driven an output. P1OFF and POFF do not match.
    QStringList DrivingCommands() const { return RunCommands().filter(kDriving); }
    // The three texts go into one arg() call, so a "%1" inside the program's output is not
    // mistaken for a placeholder. The check on m_sim allows a call before the board exists.
    QString Transcript() const {
        return QStringLiteral("stdout:\n%1\nstderr:\n%2\nwire: %3")
            .arg(m_out, m_err, m_sim ? m_sim->Received().join(u' ') : QString());
    }
    // Every pump off, as the board knows it.
    bool AllChannelsStopped() const {
        // The board counts channels from 0, the wire from 1: index 0 is CH1, switched off by
        // P1OFF.
        for (int c = 0; c < 6; ++c) {
            if (m_sim->IsChannelRunning(c))
                return false;
        }
        return true;
    }

private slots:
    void initTestCase() {
        // Comes before the board starts, so that the board and the launched program share this
        // test's folders and not the user's.
        IsolateEnvironment(m_home, m_runtime);
        SimOptions options;
        options.streamPeriodMs = 20;
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());
    }
    // Runs before every test function and data row. A board that boardLostEndsRun() has unplugged
    // is replaced by one with the same options, so the order of the tests does not matter.
    void init() {
        if (!m_sim->IsRunning()) {
            SimOptions options;
            options.streamPeriodMs = 20;
            m_sim = std::make_unique<CSimBoard>(options);
            QVERIFY(m_sim->Start());
        }
        // Tests that expect nothing on the wire rely on the record being empty from here on.
        m_sim->ClearReceived();
    }
    // Runs after a failed test as well, so a long run left behind cannot keep driving the board
    // during the next test.
    void cleanup() {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
        m_process.reset();
        // Removes the limits and alarms a test has saved; otherwise a limit of 50 would get the
        // next test's amplitude of 100 refused.
        QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).clear();
    }

    // Every step is printed as it starts, in order; the outputs end off.
    void completedExitsZero() {
        LaunchRun(
            Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH1\", \"frequency\": 120, "
                                 "\"amplitude\": 100, "
                                 "\"on\": true },"
                                 "{ \"step\": \"repeat\", \"count\": 2, \"steps\": ["
                                 "  { \"step\": \"set\", \"channel\": \"CH6\", \"on\": true },"
                                 "  { \"step\": \"wait\", \"duration\": 0.1 },"
                                 "  { \"step\": \"set\", \"channel\": \"CH6\", \"on\": false } ] },"
                                 "{ \"step\": \"set\", \"channel\": \"CH1\", \"on\": false }")),
            QStringLiteral("SIM1"), {QStringLiteral("--steps")});
        QCOMPARE(Finish(), int(ProtocolCli::kCompleted));

        QStringList printed;
        for (const QString& line : m_out.split(u'\n')) {
            // Takes the step number from lines such as "...] step 2.1 ...". Lines without a step,
            // like the start and the end, are skipped.
            static const QRegularExpression step(QStringLiteral("\\] (step [0-9.]+) "));
            const QRegularExpressionMatch match = step.match(line);
            if (match.hasMatch())
                printed << match.captured(1);
        }
        // The repeat itself is announced once as step 2, and its three inner steps are printed
        // again on each of the two passes: 1 + 1 + 2 x 3 + 1 = 9 lines.
        const QStringList expected{
            QStringLiteral("step 1"),   QStringLiteral("step 2"),   QStringLiteral("step 2.1"),
            QStringLiteral("step 2.2"), QStringLiteral("step 2.3"), QStringLiteral("step 2.1"),
            QStringLiteral("step 2.2"), QStringLiteral("step 2.3"), QStringLiteral("step 3")};
        QVERIFY2(printed == expected, qPrintable(Transcript()));
        QVERIFY2(m_out.contains(QStringLiteral("Completed")), qPrintable(Transcript()));
        // A pipe gets whole lines only: nothing is updated in place.
        QVERIFY2(!m_out.contains(u'\r') && !m_out.contains(u'\x1b'), qPrintable(Transcript()));

        const QStringList wire = RunCommands();
        QVERIFY2(wire.contains(QStringLiteral("F0=120")), qPrintable(Transcript()));
        QVERIFY2(wire.contains(QStringLiteral("P1V100")), qPrintable(Transcript()));
        // One switch-off of CH6 for each pass of the repeat.
        QCOMPARE(wire.count(QStringLiteral("P6OFF")), 2);
        // A missing P1OFF would give index -1 and fail here too, as P1V100 was found above.
        QVERIFY2(wire.indexOf(QStringLiteral("P1OFF")) > wire.indexOf(QStringLiteral("P1V100")),
                 qPrintable(Transcript()));
        // The close's switch-off comes last, as the window's does.
        QCOMPARE(wire.last(), QStringLiteral("POFF"));
        QVERIFY(AllChannelsStopped());
    }

    // Two boards in one run: the first --port is the run's own board, the
    // steps name the other; a wait on the own board's pressure switches the
    // other's pump, the progress names it, and both end switched off.
    void twoBoardsInOneRun_data() {
        QTest::addColumn<QString>("own");  // the first --port
        QTest::newRow("both named") << QStringLiteral("left=SIM1");
        QTest::newRow("the own board unnamed") << QStringLiteral("SIM1");
    }
    void twoBoardsInOneRun() {
        QFETCH(QString, own);
        SimOptions options;
        options.portName = QStringLiteral("SIM2");
        options.streamPeriodMs = 20;
        CSimBoard right(options);
        QVERIFY(right.Start());
        const QString path = WriteProtocol(Steps(
            QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH6\", \"frequency\": 100, "
                           "\"amplitude\": 250, \"on\": true },"
                           "{ \"step\": \"waitUntil\", \"quantity\": \"pressure\", \"above\": 150, "
                           "\"hold\": 0.2, \"timeout\": 10 },"
                           "{ \"step\": \"set\", \"board\": \"right\", \"channel\": \"CH1\", "
                           "\"amplitude\": 120, \"on\": true },"
                           "{ \"step\": \"wait\", \"duration\": 0.3 },"
                           "{ \"step\": \"set\", \"board\": \"RIGHT\", \"channel\": \"CH1\", "
                           "\"on\": false },"
                           "{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": false }")));
        Launch({QStringLiteral("--run"), path, QStringLiteral("--port"), own,
                QStringLiteral("--port"), QStringLiteral("right=SIM2"), QStringLiteral("--steps")});
        const int code = Finish();
        const QString transcript =
            Transcript() + QStringLiteral("\nright wire: ") + right.Received().join(u' ');
        QVERIFY2(code == int(ProtocolCli::kCompleted), qPrintable(transcript));
        QVERIFY2(m_out.contains(QStringLiteral("on SIM1")) &&
                     m_out.contains(QStringLiteral("Connected to right on SIM2")),
                 qPrintable(transcript));
        QVERIFY2(
            m_out.contains(QStringLiteral("step 3 (set) on right: set CH1 amplitude 120 V on")),
            qPrintable(transcript));
        QVERIFY2(m_out.contains(QStringLiteral("step 5 (set) on RIGHT: set CH1 off")),
                 qPrintable(transcript));
        QVERIFY2(
            m_out.contains(QRegularExpression(QStringLiteral("step 6 \\(set\\): set CH6 off"))),
            qPrintable(transcript));

        // Each board got its own commands, in the order of the steps, and
        // ends with the close's switch-off.
        const QStringList left = RunCommands();
        QStringList other = right.Received();
        other = other.mid(other.indexOf(QStringLiteral("V2OFF")) + 1);
        QVERIFY2(left.contains(QStringLiteral("P6V250")) && left.contains(QStringLiteral("P6OFF")),
                 qPrintable(transcript));
        QVERIFY2(left.filter(QRegularExpression(QStringLiteral("^P1"))).isEmpty(),
                 qPrintable(transcript));
        QVERIFY2(other.indexOf(QStringLiteral("P1V120")) >= 0 &&
                     other.indexOf(QStringLiteral("P1OFF")) > other.indexOf("P1V120"),
                 qPrintable(transcript));
        QVERIFY2(other.filter(QRegularExpression(QStringLiteral("^(P6|F2)"))).isEmpty(),
                 qPrintable(transcript));
        QCOMPARE(left.last(), QStringLiteral("POFF"));
        QCOMPARE(other.last(), QStringLiteral("POFF"));
        QVERIFY(AllChannelsStopped());
        QVERIFY(!right.IsChannelRunning(0));
    }

    // A step naming a board no --port gave: refused with the names there
    // are, nothing driving on either wire.
    void unknownBoardRefused() {
        SimOptions options;
        options.portName = QStringLiteral("SIM2");
        CSimBoard right(options);
        QVERIFY(right.Start());
        const QString path = WriteProtocol(Steps(QStringLiteral(
            "{ \"step\": \"set\", \"channel\": \"CH6\", \"amplitude\": 200, \"on\": true },"
            "{ \"step\": \"set\", \"board\": \"middle\", \"channel\": \"CH1\", "
            "\"on\": true }")));
        Launch({QStringLiteral("--run"), path, QStringLiteral("--port"),
                QStringLiteral("left=SIM1"), QStringLiteral("--port"),
                QStringLiteral("right=SIM2")});
        QCOMPARE(Finish(), int(ProtocolCli::kRefused));
        QVERIFY2(m_err.contains(QStringLiteral("step 2 (set) on middle: there is no board "
                                               "\"middle\" (the boards: left, right)")),
                 qPrintable(Transcript()));
        QVERIFY2(DrivingCommands().isEmpty(), qPrintable(Transcript()));
        // After the connect's own all-off, which ends with the valves.
        const QStringList other = right.Received();
        QVERIFY(other.contains(QStringLiteral("V2OFF")));
        QVERIFY2(other.mid(other.indexOf(QStringLiteral("V2OFF")) + 1).filter(kDriving).isEmpty(),
                 qPrintable(other.join(u' ')));
        QCOMPARE(other.last(), QStringLiteral("POFF"));
    }

    // Refused before it starts: the reason names the step, and no command that
    // drives an output reaches the wire.
    // On a terminal the wait's countdown is one line updated in place, and
    // each step still gets its own line.
    void terminalShowsTheWaitCountdown() {
        // The test holds the master side of a pseudoterminal and gives the program the other side
        // as its stdout, so the program sees a real terminal. O_NOCTTY keeps it from becoming the
        // test's controlling terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        // Both calls are needed before the other side can be opened by its name.
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QString terminal = QString::fromLocal8Bit(::ptsname(master));
        // The simulated pressure does not reach 100000 mbar, so the wait runs its full 1.5 seconds
        // with the countdown showing, and "goOn" then leads to step 2 instead of an abort.
        const QString path = WriteProtocol(Steps(QStringLiteral(
            "{ \"step\": \"waitUntil\", \"quantity\": \"pressure\", \"above\": 100000, "
            "\"timeout\": 1.5, \"onTimeout\": \"goOn\" },"
            "{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": false }")));
        Launch({QStringLiteral("--run"), path, QStringLiteral("--port"), QStringLiteral("SIM1")},
               terminal);
        const int code = Finish();
        QByteArray shown;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        // The program has ended by now. Reading without blocking lets the loop stop both when
        // nothing is left and when the read fails because the other side is closed.
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, got);
        ::close(master);
        // The redirect left m_out empty; filling it here puts the terminal's text into the failure
        // messages.
        m_out = QString::fromUtf8(shown);
        QCOMPARE(code, int(ProtocolCli::kCompleted));
        // "\r" goes back to the start of the line and "\x1b[K" clears the rest of it, so a shorter
        // countdown leaves nothing of a longer one behind.
        QVERIFY2(shown.contains("\r  Waiting for pressure above 100000 mbar: now ") &&
                     shown.contains(" left\x1b[K"),
                 qPrintable(Transcript()));
        // A step's own line first wipes the countdown, or the two would run together.
        QVERIFY2(shown.contains("\r\x1b[K[") && shown.contains("step 2 (set)"),
                 qPrintable(Transcript()));
    }

    // --quiet, or a pipe without --steps: the start and the end, no step and
    // no connection chatter.
    void quietPrintsStartAndEnd_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("--quiet") << QStringList{QStringLiteral("--quiet")};
        QTest::newRow("a pipe") << QStringList{};
    }
    void quietPrintsStartAndEnd() {
        QFETCH(QStringList, options);
        LaunchRun(
            Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": true },"
                                 "{ \"step\": \"wait\", \"duration\": 0.2 },"
                                 "{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": false }")),
            QStringLiteral("SIM1"), options);
        QCOMPARE(Finish(), int(ProtocolCli::kCompleted));
        // Skipping empty parts drops the one after the last line end, so exactly two printed lines
        // are left.
        const QStringList lines = m_out.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == 2, qPrintable(Transcript()));
        QVERIFY2(lines[0].startsWith(QLatin1String("Started ")) &&
                     lines[0].contains(QLatin1String("3 steps")),
                 qPrintable(Transcript()));
        QVERIFY2(lines[1].startsWith(QLatin1String("Completed")), qPrintable(Transcript()));
    }

    // Each row is wrong in one way, and the program must notice it before sending anything.
    // Several rows put a harmless switch-on of CH1 first: if steps were checked only as they came
    // up, that command would already be on the wire.
    void refusedSendsNothing_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("limitChannel");  // whose amplitude limit is set, 0: none
        QTest::addColumn<int>("maxAmplitude");  // the user's safety limit for it
        QTest::newRow("amplitude beyond the driver")
            << Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH1\", \"on\": true },"
                                    "{ \"step\": \"set\", \"channel\": \"CH2\", "
                                    "\"amplitude\": 999 }"))
            << QStringLiteral("step 2 (set)") << 0 << 0;
        // The amplitude of 100 passes without a user limit, as completedExitsZero() shows; here
        // the saved limit of 50 for CH1 refuses it.
        QTest::newRow("amplitude beyond the user's limit")
            << Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH1\", "
                                    "\"amplitude\": 100, \"on\": true }"))
            << QStringLiteral("step 1 (set)") << 1 << 50;
        // The gate would refuse the switch-on halfway; the check asks it first.
        QTest::newRow("switched on under a limit below the driver's lowest amplitude")
            << Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH1\", \"on\": true },"
                                    "{ \"step\": \"wait\", \"duration\": 0.5 },"
                                    "{ \"step\": \"set\", \"channel\": \"CH6\", \"on\": true }"))
            << QStringLiteral("step 3 (set): CH6 limit 50") << 6 << 50;
        // The largest 32-bit count times 604800 seconds is about 1.3 x 10^15 seconds, far beyond a
        // year. The product does not fit in 32 bits, so the sum needs a wider type.
        QTest::newRow("planned for longer than a year")
            << Steps(QStringLiteral("{ \"step\": \"repeat\", \"count\": 2147483647, \"steps\": ["
                                    "  { \"step\": \"set\", \"channel\": \"CH1\", \"on\": "
                                    "true },"
                                    "  { \"step\": \"wait\", \"duration\": 604800 } ] }"))
            << QStringLiteral("more than a year") << 0 << 0;
        QTest::newRow("newer format version")
            << QStringLiteral(
                   "{ \"format\": \"pulsaverde-protocol\", \"version\": 99, "
                   "\"steps\": [] }")
            << QStringLiteral("99") << 0 << 0;
        // The wording is left open: contains() is true for an empty QString, so this row rests on
        // the exit code, the "Refused: " prefix and the silent wire.
        QTest::newRow("syntax error")
            << QStringLiteral("{ \"format\": \"pulsaverde-protocol\", \"version\": 1, ")
            << QString() << 0 << 0;
        // The step's path counts through the nesting: step 2 is the repeat, and 2.1 is the first
        // step inside it.
        QTest::newRow("a question nobody can answer")
            << Steps(QStringLiteral("{ \"step\": \"set\", \"channel\": \"CH1\", \"on\": true },"
                                    "{ \"step\": \"repeat\", \"count\": 2, \"steps\": ["
                                    "  { \"step\": \"ask\", \"text\": \"Tube in?\" } ] }"))
            << QStringLiteral("step 2.1 (repeat > ask)") << 0 << 0;
    }
    void refusedSendsNothing() {
        QFETCH(QString, protocol);
        QFETCH(QString, reason);
        QFETCH(int, limitChannel);
        QFETCH(int, maxAmplitude);
        // Saved before the launch, because the program reads the limits from the settings.
        // Channels count from 1 here and the array from 0, so CH6 is entry 5; 0 leaves the limits
        // alone.
        if (limitChannel > 0) {
            SafetyLimits limits;
            limits.maxAmplitude[limitChannel - 1] = maxAmplitude;
            SaveSafetyLimits(limits);
        }
        LaunchRun(protocol);
        QCOMPARE(Finish(), int(ProtocolCli::kRefused));
        QVERIFY2(m_err.startsWith(QStringLiteral("Refused: ")), qPrintable(Transcript()));
        QVERIFY2(m_err.contains(reason), qPrintable(Transcript()));
        QVERIFY2(DrivingCommands().isEmpty(), qPrintable(Transcript()));
        QVERIFY(!m_out.contains(QStringLiteral("] step")));
    }

    // Ctrl+C or SIGTERM mid-run: the run is aborted, every pump is switched off
    // on the wire, and the program says why and ends non-zero.
    void signalAbortsSafely_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("Ctrl+C") << int(SIGINT) << QStringLiteral("SIGINT");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    }
    void signalAbortsSafely() {
        QFETCH(int, signal);
        QFETCH(QString, name);
        LaunchRun(Steps(QString::fromLatin1(kLongRun)), QStringLiteral("SIM1"),
                  {QStringLiteral("--steps")});
        // Step 3 is the long wait, so once it shows, both switch-ons have been issued and the
        // signal arrives in the middle of the run.
        QTRY_VERIFY2_WITH_TIMEOUT(m_out.contains(QStringLiteral("step 3 (wait)")),
                                  qPrintable(Transcript()), 10000);
        // The printed step can be ahead of the wire, so the board is asked as well. Indexes 0 and
        // 2 are CH1 and CH3.
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->IsChannelRunning(0) && m_sim->IsChannelRunning(2), 5000);
        // Marks the place in the record; whatever lies beyond it was received after the run had
        // settled into its wait.
        const int before = int(m_sim->Received().size());

        // Sent with kill() because QProcess::terminate() offers no choice of signal.
        QCOMPARE(::kill(pid_t(m_process->processId()), signal), 0);
        // If the signal's default action ended the program, Finish() would return -2. The expected
        // code thus shows that the signal was handled.
        QCOMPARE(Finish(), int(ProtocolCli::kAborted));
        QVERIFY2(m_err.contains(name), qPrintable(Transcript()));

        const QStringList after = m_sim->Received().mid(before);
        // All six pumps must be switched off one by one, not just the two this run had started.
        for (int c = 1; c <= 6; ++c) {
            QVERIFY2(after.contains(QStringLiteral("P%1OFF").arg(c)), qPrintable(Transcript()));
        }
        // Once the abort has begun, no amplitude command may follow, or a pump could start again
        // behind its switch-off.
        QVERIFY2(
            after.filter(kDriving).filter(QRegularExpression(QStringLiteral("^P\\dV"))).isEmpty(),
            qPrintable(Transcript()));
        QVERIFY(AllChannelsStopped());
    }

    // A wait whose timeout aborts is an aborted run too.
    void timeoutAborts() {
        // The pressure cannot reach 100000 mbar, so the wait is bound to time out after 0.3
        // seconds while CH1 is still on.
        LaunchRun(Steps(QStringLiteral(
            "{ \"step\": \"set\", \"channel\": \"CH1\", \"amplitude\": 100, \"on\": true },"
            "{ \"step\": \"waitUntil\", \"quantity\": \"pressure\", \"above\": 100000, "
            "\"timeout\": 0.3, \"onTimeout\": \"abort\" }")));
        QCOMPARE(Finish(), int(ProtocolCli::kAborted));
        QVERIFY2(m_err.contains(QStringLiteral("step 2 (waitUntil)")), qPrintable(Transcript()));
        QVERIFY(RunCommands().contains(QStringLiteral("P1OFF")));
        QVERIFY(AllChannelsStopped());
    }

    // An alarm whose action is all off, from the user's settings, ends the run.
    void allOffAlarmEndsRun() {
        AlarmSettings alarms;
        AlarmRule& pressure = alarms.rules[int(SensorKind::Pressure)];
        pressure.hasLow = true;  // below a million mbar: always, so it trips after its hold
        pressure.low = 1e6;
        // The alarm trips after 100 ms, long before the protocol's own timeout of 30 seconds. The
        // two endings have different exit codes, so kAllOff proves which one came first.
        pressure.holdMs = 100;
        pressure.action = AlarmAction::AllOff;
        // Has to be in the settings before the launch, as the program reads them itself.
        SaveAlarmSettings(alarms);

        LaunchRun(Steps(QStringLiteral(
            "{ \"step\": \"set\", \"channel\": \"CH1\", \"amplitude\": 100, \"on\": true },"
            "{ \"step\": \"waitUntil\", \"quantity\": \"pressure\", \"above\": 100000, "
            "\"timeout\": 30, \"onTimeout\": \"abort\" }")));
        QCOMPARE(Finish(), int(ProtocolCli::kAllOff));
        QVERIFY2(m_err.contains(QStringLiteral("Alarm (all off)")), qPrintable(Transcript()));
        QVERIFY(RunCommands().contains(QStringLiteral("P1OFF")));
        QVERIFY(AllChannelsStopped());
    }

    // The board pulled mid-run: the program does not wait for it to come back.
    void boardLostEndsRun() {
        // The wait lasts 600 seconds and Finish() gives up after 15, so the program passes only by
        // ending on the loss itself.
        LaunchRun(Steps(QString::fromLatin1(kLongRun)), QStringLiteral("SIM1"),
                  {QStringLiteral("--steps")});
        QTRY_VERIFY2_WITH_TIMEOUT(m_out.contains(QStringLiteral("step 3 (wait)")),
                                  qPrintable(Transcript()), 10000);
        // Nothing is checked on the wire afterwards, since no switch-off can reach a board that is
        // gone. init() starts a new one for the next test.
        m_sim->Unplug();
        QCOMPARE(Finish(), int(ProtocolCli::kBoardLost));
        QVERIFY2(m_err.contains(QStringLiteral("lost")), qPrintable(Transcript()));
    }

    // Only a plain file is read: a pipe must not hold the open for ever, a
    // device must not be read without end. Refused with exit 3, nothing sent.
    void notAPlainFileRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe nobody writes to") << QStringLiteral("fifo");
        QTest::newRow("link to /dev/zero") << QStringLiteral("zero");
        QTest::newRow("folder") << QStringLiteral("folder");
    }
    void notAPlainFileRefused() {
        QFETCH(QString, kind);
        // Each kind gets its own name, since the entries stay in the folder and a second one of
        // the same name could not be created.
        const QString path = m_home.filePath(QStringLiteral("special-") + kind);
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("zero"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        else
            QVERIFY(QDir().mkdir(path));
        Launch({QStringLiteral("--run"), path, QStringLiteral("--port"), QStringLiteral("SIM1")});
        // A program stuck opening the pipe or reading /dev/zero would end in Finish() as -1.
        QCOMPARE(Finish(), int(ProtocolCli::kRefused));
        QVERIFY2(m_err.startsWith(QStringLiteral("Refused: ")), qPrintable(Transcript()));
        QVERIFY2(m_err.contains(QStringLiteral("not a plain file")), qPrintable(Transcript()));
        // Not even the connect's all off was sent, so the file is judged before the port is
        // opened.
        QVERIFY(m_sim->Received().isEmpty());
    }

    void badCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::newRow("no port") << QStringList{QStringLiteral("--run"), QStringLiteral("x.json")}
                                 << int(ProtocolCli::kUsage);
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--run"), QStringLiteral("x.json"),
                           QStringLiteral("--port"), QStringLiteral("SIM1"),
                           QStringLiteral("--fast")}
            << int(ProtocolCli::kUsage);
        QTest::newRow("one name for two boards")
            << QStringList{QStringLiteral("--run"),  QStringLiteral("x.json"),
                           QStringLiteral("--port"), QStringLiteral("a=SIM1"),
                           QStringLiteral("--port"), QStringLiteral("A=SIM2")}
            << int(ProtocolCli::kUsage);
        QTest::newRow("a name the rack refuses")
            << QStringList{QStringLiteral("--run"), QStringLiteral("x.json"),
                           QStringLiteral("--port"), QStringLiteral("a/b=SIM1")}
            << int(ProtocolCli::kUsage);
        QTest::newRow("missing file")
            << QStringList{QStringLiteral("--run"), QStringLiteral("/nonexistent/x.json"),
                           QStringLiteral("--port"), QStringLiteral("SIM1")}
            << int(ProtocolCli::kRefused);
    }
    void badCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        Launch(arguments);
        QCOMPARE(Finish(), code);
        QVERIFY2(!m_err.isEmpty(), qPrintable(Transcript()));
        QVERIFY(m_sim->Received().isEmpty());
    }

    // A port that is not listed: told which ones are, nothing opened.
    void unknownPort() {
        // The protocol itself is valid, so the unlisted port is the one reason left to refuse the
        // run.
        LaunchRun(Steps(QStringLiteral("{ \"step\": \"wait\", \"duration\": 0.1 }")),
                  QStringLiteral("SIM7"));
        QCOMPARE(Finish(), int(ProtocolCli::kNoBoard));
        QVERIFY2(m_err.contains(QStringLiteral("SIM1")), qPrintable(Transcript()));
        QVERIFY(m_sim->Received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestProtocolCli)
#include "tst_protocol_cli.moc"
