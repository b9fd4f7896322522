// The program's one command line: --help and --version answer without a
// display, whatever mode they come with, and the help lists every mode.
#include <QtTest>

#include "programs/ApiSwitch.h"
#include "programs/CommandLine.h"

namespace {

// The code stays -1 if the program does not start or does not end in time, and becomes -2 if it
// crashes, so neither can pass for an expected 0 or 2.
struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

// The built program, with no display of any kind in its environment.
Outcome RunProgram(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // An inherited platform choice such as "offscreen" would let a windowed start succeed without
    // a display and hide the very fault these tests look for.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PV_PROGRAM_PATH), arguments);
    Outcome outcome;
    if (!process.waitForStarted(5000))
        return outcome;
    // After the kill a second wait lets the process really end before the QProcess is destroyed.
    // The outcome keeps its -1 and no output.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return outcome;
    }
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return outcome;
}

}  // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void helpListsEveryMode_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")};
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")};
        QTest::newRow("with --headless")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--help")};
        // Without --port this command line is a mistake that exits with 2 (see wrongCommandLines),
        // so help has to be answered before a mode checks its own options. The --export row, which
        // lacks --csv, shows the same.
        QTest::newRow("with --run") << QStringList{
            QStringLiteral("--run"), QStringLiteral("x.json"), QStringLiteral("--help")};
        QTest::newRow("with --export") << QStringList{
            QStringLiteral("--export"), QStringLiteral("s"), QStringLiteral("--help")};
        QTest::newRow("with --api")
            << QStringList{QStringLiteral("--api"), QStringLiteral("--help")};
    }
    void helpListsEveryMode() {
        QFETCH(QStringList, arguments);
        const Outcome outcome = RunProgram(arguments);
        QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
        const QStringList expected{QStringLiteral("the window"),  QStringLiteral("--headless"),
                                   QStringLiteral("--run"),       QStringLiteral("--export"),
                                   QStringLiteral("--port"),      QStringLiteral("--api"),
                                   QStringLiteral("--api-port"),  QStringLiteral("--csv"),
                                   QStringLiteral("--from"),      QStringLiteral("--to"),
                                   QStringLiteral("--separator"), QStringLiteral("--decimal"),
                                   QStringLiteral("--time"),      QStringLiteral("--version"),
                                   QStringLiteral("--quiet"),     QStringLiteral("--steps"),
                                   QStringLiteral("exit codes")};
        // A failure prints the missing word followed by the whole help text.
        for (const QString& word : expected)
            QVERIFY2(outcome.out.contains(word), qPrintable(word + u'\n' + outcome.out));
    }

    void versionWithoutDisplay_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")};
        QTest::newRow("-v") << QStringList{QStringLiteral("-v")};
        QTest::newRow("with --headless")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--version")};
    }
    void versionWithoutDisplay() {
        QFETCH(QStringList, arguments);
        const Outcome outcome = RunProgram(arguments);
        QVERIFY2(outcome.code == 0, qPrintable(outcome.err));
        // PV_VERSION is joined to the name at compile time, so it must be defined as a string
        // literal. Trimming drops the line end; everything else on stdout must match exactly.
        QCOMPARE(outcome.out.trimmed(), QStringLiteral("pulsaverde " PV_VERSION));
    }

    // The window reads --api and --api-port from the one description and
    // leaves the rest (the display's and Qt's own options) alone.
    void windowApiOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("error");
        // 7464 is the port expected when none is given, and also the one kept when the given value
        // is refused.
        QTest::newRow("none") << QStringList{} << false << 7464 << false;
        QTest::newRow("--api") << QStringList{"--api"} << true << 7464 << false;
        // Port 0 is accepted as a value, and naming a port does not by itself count as asking for
        // the API.
        QTest::newRow("port apart") << QStringList{"--api-port", "0"} << false << 0 << false;
        QTest::newRow("port joined")
            << QStringList{"--api-port=9000", "--api"} << true << 9000 << false;
        QTest::newRow("among unknown options")
            << QStringList{"-style", "fusion", "--reverse", "--api", "--api-port", "5"} << true << 5
            << false;
        // A bad port sets the error but does not undo --api: asked stays true and the port stays
        // 7464.
        QTest::newRow("not a number")
            << QStringList{"--api", "--api-port", "x"} << true << 7464 << true;
        // Ports end at 65535. Cut down to 16 bits, 70000 would turn into 4464, so it has to be
        // refused before any narrowing.
        QTest::newRow("too large") << QStringList{"--api-port=70000"} << false << 7464 << true;
    }
    void windowApiOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, asked);
        QFETCH(int, port);
        QFETCH(bool, error);
        // The parser expects a full argument list, whose first entry is the program's name.
        arguments.prepend(QStringLiteral("pulsaverde"));
        const ApiArguments parsed = ApiArguments::Parse(arguments);
        QCOMPARE(parsed.asked, asked);
        QCOMPARE(int(parsed.port), port);
        QCOMPARE(!parsed.error.isEmpty(), error);
    }

    // The window's --port options name the boards it connects to at start,
    // each maybe with the board's name; the display's and Qt's own options
    // around them are left alone. Mistakes are refused with what to write.
    void windowPorts_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("ports");  // "name=port" or "port"
        QTest::addColumn<QString>("error");      // part of the message, empty: none
        QTest::newRow("none") << QStringList{} << QStringList{} << QString();
        QTest::newRow("apart") << QStringList{"--port", "SIM1"} << QStringList{"SIM1"} << QString();
        QTest::newRow("joined") << QStringList{"--port=ttyACM0"} << QStringList{"ttyACM0"}
                                << QString();
        QTest::newRow("among unknown options")
            << QStringList{"-style", "fusion", "--port", "SIM2", "--api"} << QStringList{"SIM2"}
            << QString();
        QTest::newRow("api port only")
            << QStringList{"--api-port", "5"} << QStringList{} << QString();
        QTest::newRow("two named") << QStringList{"--port", "left=SIM1", "--port", "right rig=SIM2"}
                                   << QStringList{"left=SIM1", "right rig=SIM2"} << QString();
        QTest::newRow("named and not") << QStringList{"--port", "SIM3", "--port=left=SIM1"}
                                       << QStringList{"SIM3", "left=SIM1"} << QString();
        QTest::newRow("empty name")
            << QStringList{"--port", "=SIM1"} << QStringList{} << "name before";
        QTest::newRow("empty port")
            << QStringList{"--port", "left="} << QStringList{} << "no port given";
        QTest::newRow("port twice") << QStringList{"--port", "a=SIM1", "--port", "b=SIM1"}
                                    << QStringList{} << "port is given twice";
        QTest::newRow("name twice, other case")
            << QStringList{"--port", "Left=SIM1", "--port", "left=SIM2"} << QStringList{}
            << "name is given twice";
    }
    void windowPorts() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, ports);
        QFETCH(QString, error);
        arguments.prepend(QStringLiteral("pulsaverde"));
        QString message;
        QStringList got;
        for (const BoardPort& p : CommandLine::WindowPorts(arguments, &message))
            got << (p.board.isEmpty() ? p.port : p.board + u'=' + p.port);
        QCOMPARE(got, ports);
        if (error.isEmpty())
            QVERIFY2(message.isEmpty(), qPrintable(message));
        else
            QVERIFY2(message.contains(error), qPrintable(message));
    }

    // The modes' own mistakes keep their exit codes.
    void wrongCommandLines_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::newRow("run without port")
            << QStringList{QStringLiteral("--run"), QStringLiteral("x.json")} << 2;
        QTest::newRow("run with a headless option")
            << QStringList{QStringLiteral("--run"), QStringLiteral("x.json"),
                           QStringLiteral("--port"), QStringLiteral("SIM1"),
                           QStringLiteral("--api")}
            << 2;
        QTest::newRow("export without csv")
            << QStringList{QStringLiteral("--export"), QStringLiteral("s")} << 2;
        QTest::newRow("export=, without csv") << QStringList{QStringLiteral("--export=s")} << 2;
        // The window's --port mistakes are told before a display is needed.
        QTest::newRow("window with an empty board name")
            << QStringList{QStringLiteral("--port"), QStringLiteral("=SIM1")} << 2;
        QTest::newRow("window with a port given twice")
            << QStringList{QStringLiteral("--port"), QStringLiteral("a=SIM1"),
                           QStringLiteral("--port"), QStringLiteral("b=SIM1")}
            << 2;
        QTest::newRow("window with a name no board may have")
            << QStringList{QStringLiteral("--port"), QStringLiteral("left/right=SIM1")} << 2;
        QTest::newRow("headless with a bad api port")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--api-port"),
                           QStringLiteral("70000")}
            << 2;
        // The lab network's: before anything joins or is loaded.
        QTest::newRow("headless with plain mqtt across the network")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--lab-broker"),
                           QStringLiteral("mqtt://192.0.2.7:1883")}
            << 2;
        QTest::newRow("headless with a lab option but no broker")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--lab-node"),
                           QStringLiteral("n1")}
            << 2;
        QTest::newRow("headless with a password on the command line")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--lab-broker"),
                           QStringLiteral("mqtts://n1:secret@broker.lab")}
            << 2;
    }
    void wrongCommandLines() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        const Outcome outcome = RunProgram(arguments);
        QCOMPARE(outcome.code, code);
        QVERIFY(!outcome.err.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
