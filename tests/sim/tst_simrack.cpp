// Several simulated boards in one process: in-process as a rack, and the
// program with its options. Each board is its own pty with its own state and
// its own serial number; nothing said to one shows on another's wire.
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

#include "SimRack.h"
#include "sim/PtyClient.h"

namespace {

// Everything in the folder, hidden entries too.
QStringList Entries(const QString& dir) {
    // QDir::System matters here: without it Qt leaves out symbolic links whose target is gone, so
    // a board link outliving its pty would go unnoticed by cleanup().
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

// A missing file and an empty one both come back as an empty array, which lets program() expect
// "no serial" without a separate existence check.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs each private slot as a case, once per row where a matching _data slot exists, with
// init() before and cleanup() after every row. All cases share the one folder in ports_, so a case
// must have its boards stopped and its own entries removed by the time it returns.
class TestSimRack : public QObject {
    Q_OBJECT

    QTemporaryDir ports_;

private slots:
    void init() { QVERIFY(ports_.isValid()); }
    // Nothing may be left behind; what is goes, so the next case starts clean.
    void cleanup() {
        // The list is taken before anything is deleted, because it is both the work list and the
        // evidence compared at the end.
        const QStringList left = Entries(ports_.path());
        QDir dir(ports_.path());
        for (const QString& name : left) {
            // rmdir() refuses files and links, so those fall through to remove(). The order lets
            // one loop clear both kinds without asking which is which.
            if (!dir.rmdir(name))
                dir.remove(name);
        }
        // This comes after the loop because a failed QCOMPARE returns at once; checked earlier,
        // the leftovers would stay and fail the following rows too.
        QCOMPARE(left, QStringList());
    }

    void plan_data() {
        QTest::addColumn<int>("boards");
        QTest::addColumn<QString>("namePrefix");
        QTest::addColumn<QString>("serialPrefix");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("names");  // empty: refused
        QTest::addColumn<QStringList>("expectedSerials");
        // With no prefix nothing is numbered: plan() sets no port name either, yet SIM1 is
        // expected. The empty serial also shows that the "ignored" number in the common options is
        // not carried over.
        QTest::newRow("one, as named") << 1 << QString() << QString() << QStringList()
                                       << QStringList{"SIM1"} << QStringList{""};
        // A prefix makes even a single board count from 1: "SIM" gives SIM1 and "PVSIM" gives
        // PVSIM0001.
        QTest::newRow("one of a prefix, numbered")
            << 1 << "SIM"
            << "PVSIM" << QStringList() << QStringList{"SIM1"} << QStringList{"PVSIM0001"};
        QTest::newRow("four numbered")
            << 4 << "SIM"
            << "PVSIM" << QStringList() << QStringList{"SIM1", "SIM2", "SIM3", "SIM4"}
            << QStringList{"PVSIM0001", "PVSIM0002", "PVSIM0003", "PVSIM0004"};
        // Port numbers grow without padding while serials are filled to four digits, so the tenth
        // board is B10 with X0010. Sixteen is accepted and seventeen, further down, is not, which
        // pins the upper bound.
        QTest::newRow("sixteen, two digits")
            << 16 << "B"
            << "X" << QStringList()
            << QStringList{"B1", "B2",  "B3",  "B4",  "B5",  "B6",  "B7",  "B8",
                           "B9", "B10", "B11", "B12", "B13", "B14", "B15", "B16"}
            << QStringList{"X0001", "X0002", "X0003", "X0004", "X0005", "X0006", "X0007", "X0008",
                           "X0009", "X0010", "X0011", "X0012", "X0013", "X0014", "X0015", "X0016"};
        // The list is used in the order given, unsorted, and the serial prefix is then left
        // unused.
        QTest::newRow("explicit serials win")
            << 2 << "SIM"
            << "PVSIM" << QStringList{"B", "A"} << QStringList{"SIM1", "SIM2"}
            << QStringList{"B", "A"};
        // Having no serials at all is fine, and the two empty results do not count as duplicates.
        // An empty entry inside an explicit list is a different case, refused below.
        QTest::newRow("several without serials")
            << 2 << "SIM" << QString() << QStringList() << QStringList{"SIM1", "SIM2"}
            << QStringList{"", ""};
        QTest::newRow("no boards")
            << 0 << "SIM" << QString() << QStringList() << QStringList() << QStringList();
        QTest::newRow("seventeen")
            << 17 << "SIM" << QString() << QStringList() << QStringList() << QStringList();
        QTest::newRow("several without a prefix")
            << 2 << QString() << QString() << QStringList() << QStringList() << QStringList();
        QTest::newRow("too few serials")
            << 3 << "SIM" << QString() << QStringList{"A", "B"} << QStringList() << QStringList();
        QTest::newRow("a serial twice")
            << 2 << "SIM" << QString() << QStringList{"A", "A"} << QStringList() << QStringList();
        QTest::newRow("an empty serial")
            << 2 << "SIM" << QString() << QStringList{"A", ""} << QStringList() << QStringList();
        // 61 letters plus the four digits make a serial of 65 characters, which has to be refused.
        // A count of one keeps the length as the sole reason.
        QTest::newRow("serial prefix too long")
            << 1 << "SIM" << QString(61, u'P') << QStringList() << QStringList() << QStringList();
        // This would name the ports .SIM1 and .SIM2, among the dot names that the serial number
        // files use, as program() shows with "/." + name + ".serial".
        QTest::newRow("hidden names")
            << 2 << ".SIM" << QString() << QStringList() << QStringList() << QStringList();
        // "../SIM" would put the links beside the ports folder instead of in it.
        QTest::newRow("names with a path")
            << 2 << "../SIM" << QString() << QStringList() << QStringList() << QStringList();
    }
    void plan() {
        QFETCH(int, boards);
        QFETCH(QString, namePrefix);
        QFETCH(QString, serialPrefix);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, names);
        QFETCH(QStringList, expectedSerials);
        SimOptions common;
        common.firmwareDate = 20240102;
        // A marker value: were it to leak into a plan, the serial comparison below would show it
        // by name.
        common.serialNumber = "ignored";
        SimRackOptions rack{boards, namePrefix, serialPrefix, serials};
        QString error;
        const QList<SimOptions> plan = CSimRack::Plan(common, rack, error);
        // This has to precede the loop. A mismatch returns here, so names[i] and
        // expectedSerials[i] stay in range, and a refused row goes on with an empty plan and a
        // loop that does nothing.
        QCOMPARE(plan.size(), names.size());
        // An error text must be present exactly when the row is refused, so neither a silent
        // refusal nor a success with a message passes.
        QCOMPARE(error.isEmpty(), !names.isEmpty());
        for (int i = 0; i < plan.size(); ++i) {
            QCOMPARE(plan[i].portName, names[i]);
            QCOMPARE(plan[i].serialNumber, expectedSerials[i]);
            QCOMPARE(plan[i].firmwareDate, 20240102);  // the common options stay
        }
    }

    // A seeded rack repeats, and its boards draw apart from each other.
    void seedsCountUp() {
        SimOptions common;
        QString error;
        const SimRackOptions rack{3, "SIM", QString(), {}};
        // Seed 0 is not counted up: three boards get 0, 0, 0 and not 0, 1, 2. Otherwise the second
        // and third would be given fixed seeds.
        for (const SimOptions& board : CSimRack::Plan(common, rack, error))
            QCOMPARE(board.seed, 0u);  // fresh, each its own
        common.seed = 7;
        QList<unsigned> seeds;
        for (const SimOptions& board : CSimRack::Plan(common, rack, error))
            seeds << board.seed;
        QCOMPARE(seeds, (QList<unsigned>{7, 8, 9}));
    }

    // Each board answers on its own port and only there: a command to one is
    // received by that board alone, changes its state alone, and its answer
    // shows on no other wire.
    void everyBoardIsItsOwn_data() {
        QTest::addColumn<int>("boards");
        QTest::newRow("1") << 1;
        QTest::newRow("2") << 2;
        QTest::newRow("4") << 4;
    }
    void everyBoardIsItsOwn() {
        QFETCH(int, boards);
        SimOptions common;
        common.portsDir = ports_.path();
        QString error;
        const QList<SimOptions> plan =
            CSimRack::Plan(common, SimRackOptions{boards, "SIM", "PVSIM", {}}, error);
        QCOMPARE(plan.size(), boards);
        CSimRack rack(plan);
        QVERIFY(rack.Start());
        QCOMPARE(rack.Count(), boards);

        // The clients stay open together through the whole case, so an answer sent to the wrong
        // wire has an open reader there to catch it.
        std::vector<std::unique_ptr<CPtyClient>> clients;
        // Sets drop duplicates, so a size equal to the board count further down proves that all
        // pty paths, and all serials, differ.
        QSet<QString> slaves;
        QSet<QByteArray> serials;
        for (int i = 0; i < boards; ++i) {
            const CSimBoard& board = rack.Board(i);
            QCOMPARE(board.LinkPath(), ports_.path() + "/SIM" + QString::number(i + 1));
            QCOMPARE(QFileInfo(board.LinkPath()).symLinkTarget(), board.SlavePath());
            slaves.insert(board.SlavePath());
            const QByteArray serial = ReadAll(board.SerialPath());
            // Three zeros and one digit match the four-digit form for up to nine boards; the
            // fourth gives "PVSIM0004" and a line end. A larger row needs real padding here.
            QCOMPARE(serial, QByteArray("PVSIM000") + QByteArray::number(i + 1) + '\n');
            serials.insert(serial);
            clients.push_back(std::make_unique<CPtyClient>(board.LinkPath()));
            QVERIFY(clients.back()->IsOpen());
        }
        QCOMPARE(slaves.size(), boards);
        QCOMPARE(serials.size(), boards);

        // Channels count from 1 on the wire and from 0 in the board, so board 0 is sent P1V100 and
        // board 3 P4V103. Channel and amplitude both differ per board, so a command that strayed
        // could be told from the right one. Waiting for the answer to V also means the drive sent
        // before it has been dealt with when the state is read.
        for (int i = 0; i < boards; ++i) {
            // A drive only this board is told, then its identification.
            const QByteArray drive =
                "P" + QByteArray::number(i + 1) + "V" + QByteArray::number(100 + i);
            QVERIFY(clients[i]->Command(drive));
            QVERIFY(clients[i]->Command("V"));
            QCOMPARE(clients[i]->NextLine(), std::optional<QByteArray>("Pulsaverde v2.20230317"));
        }
        // A second loop, because all boards must have been spoken to first: checked in the loop
        // above, an early board would be passed before a later command could disturb it.
        for (int i = 0; i < boards; ++i) {
            const CSimBoard& board = rack.Board(i);
            const QString drive = QString("P%1V%2").arg(i + 1).arg(100 + i);
            QCOMPARE(board.Received(), (QStringList{drive, "V"}));
            // For board 2, channel 2 must run at 102 while the other five stand still at 250, the
            // amplitude of a channel that was never driven.
            for (int ch = 0; ch < 6; ++ch) {
                QCOMPARE(board.IsChannelRunning(ch), ch == i);
                QCOMPARE(board.Amplitude(ch), ch == i ? 100 + i : 250);
            }
            // Each wire carried its own answer only.
            QCOMPARE(clients[i]->ReadFor(200), QByteArray());
        }

        rack.Stop();
        for (int i = 0; i < boards; ++i)
            QVERIFY(!rack.Board(i).IsRunning());
        // cleanup() checks that no link and no serial number file is left.
    }

    // When one board cannot start, none is left running.
    void allOrNone() {
        SimOptions common;
        common.portsDir = ports_.path();
        QString error;
        QList<SimOptions> plan =
            CSimRack::Plan(common, SimRackOptions{3, "SIM", "PVSIM", {}}, error);
        QCOMPARE(plan.size(), 3);
        // Something that is no link stands where the third board's would go.
        QVERIFY(QDir(ports_.path()).mkdir("SIM3"));
        {
            // The inner block ends the rack's life before the folder is removed below.
            CSimRack rack(plan);
            QVERIFY(!rack.Start());
            QVERIFY(!rack.IsAnyRunning());
            // Checked while the rack still exists, so the links and serial files of the first two
            // boards must have been removed by the failed Start() and not by the destructor.
            QCOMPARE(Entries(ports_.path()), QStringList{"SIM3"});
        }
        // The obstacle belongs to this case; left standing, cleanup() would report it.
        QVERIFY(QDir(ports_.path()).rmdir("SIM3"));
    }

    // The program: one ready line per board once all are there, in today's
    // form for one board without the new options, with " serial <number>"
    // where a board has one; SIGTERM removes every link and number.
    void program_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("serials");  // "" for none
        QTest::newRow("as ever") << QStringList() << QStringList{"SIM1"} << QStringList{""};
        QTest::newRow("one named")
            << QStringList{"--name", "BENCH"} << QStringList{"BENCH"} << QStringList{""};
        // One board asked for by number behaves like no option at all, with no serial.
        QTest::newRow("--boards 1")
            << QStringList{"--boards", "1"} << QStringList{"SIM1"} << QStringList{""};
        QTest::newRow("one numbered") << QStringList{"--serial-prefix", "PVSIM"}
                                      << QStringList{"SIM1"} << QStringList{"PVSIM0001"};
        // With several boards the program supplies both prefixes itself. CSimRack::Plan() does
        // not: an empty serial prefix there yields boards without serials.
        QTest::newRow("four") << QStringList{"--boards", "4"}
                              << QStringList{"SIM1", "SIM2", "SIM3", "SIM4"}
                              << QStringList{"PVSIM0001", "PVSIM0002", "PVSIM0003", "PVSIM0004"};
        QTest::newRow("two, prefixes")
            << QStringList{"--boards", "2", "--name-prefix", "RIG", "--serial-prefix", "LAB"}
            << QStringList{"RIG1", "RIG2"} << QStringList{"LAB0001", "LAB0002"};
        QTest::newRow("two, serials swapped")
            << QStringList{"--boards", "2", "--serials", "PVSIM0002,PVSIM0001"}
            << QStringList{"SIM1", "SIM2"} << QStringList{"PVSIM0002", "PVSIM0001"};
    }
    void program() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, names);
        QFETCH(QStringList, serials);
        QProcess sim;
        // Error output goes straight to the test's own, so messages are visible in the log and
        // cannot mix with the ready lines read from standard output.
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start(PV_SIM_PROGRAM, QStringList{"--ports-dir", ports_.path()} + args);
        QVERIFY(sim.waitForStarted());
        QByteArray out;
        QElapsedTimer t;
        t.start();
        // Counting line ends, not reads, keeps a half-arrived line from being taken as complete.
        // After ten seconds the loop gives up and the line count below reports the failure.
        while (out.count('\n') < names.size() && t.elapsed() < 10000) {
            sim.waitForReadyRead(100);
            out += sim.readAllStandardOutput();
        }
        // The output ends in a line end, which would otherwise add an empty last element and spoil
        // the count.
        const QStringList lines = QString::fromLatin1(out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const QString link = ports_.path() + "/" + names[i];
            const QString serial = serials[i];
            // Just the pty number may vary; names and paths are escaped so that dots and brackets
            // match literally. A row with a serial expects, say, "RIG1 -> <folder>/RIG1 (pty
            // /dev/pts/5) serial LAB0001". The closing anchor makes a serial on a board without
            // one a failure.
            const QRegularExpression ready(
                "^" + QRegularExpression::escape(names[i] + " -> " + link + " (pty ") +
                "/dev/pts/\\d+\\)" +
                (serial.isEmpty() ? QString() : QRegularExpression::escape(" serial " + serial)) +
                "$");
            QVERIFY2(ready.match(lines[i]).hasMatch(), qPrintable(lines[i]));
            // Every link is there once its line is, and its board answers.
            CPtyClient client(link);
            QVERIFY(client.IsOpen());
            QVERIFY(client.Command("V"));
            QCOMPARE(client.NextLine(), std::optional<QByteArray>("Pulsaverde v2.20230317"));
            const QString file = ports_.path() + "/." + names[i] + ".serial";
            QCOMPARE(ReadAll(file), serial.isEmpty() ? QByteArray() : serial.toLatin1() + '\n');
        }
        ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
        // A process that SIGTERM kills outright is reported as CrashExit, so a normal exit with
        // code 0 shows that the program handles the signal and shuts down by itself.
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        QCOMPARE(sim.readAllStandardOutput(), QByteArray());  // nothing beyond the ready lines
        // cleanup() checks that every link and serial number file is gone.
    }

    // Options that cannot make a rack end the program before any board is made.
    void programRefuses_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no boards") << QStringList{"--boards", "0"};
        QTest::newRow("seventeen boards") << QStringList{"--boards", "17"};
        QTest::newRow("not a number") << QStringList{"--boards", "two"};
        QTest::newRow("--name for several") << QStringList{"--boards", "2", "--name", "A"};
        QTest::newRow("--name and a prefix") << QStringList{"--name", "A", "--name-prefix", "B"};
        QTest::newRow("serials and a prefix")
            << QStringList{"--serials", "A", "--serial-prefix", "B"};
        QTest::newRow("too few serials") << QStringList{"--boards", "3", "--serials", "A,B"};
        QTest::newRow("a serial twice") << QStringList{"--boards", "2", "--serials", "A,A"};
        // "A," splits into "A" and an empty piece, so the count fits two boards and the empty
        // entry is what must be refused.
        QTest::newRow("an empty serial") << QStringList{"--boards", "2", "--serials", "A,"};
        // One serial for one board, so the count is right and its content is the fault. A serial
        // is stored as one line and printed within the ready line, and a line end would break
        // both.
        QTest::newRow("a serial with a line end") << QStringList{"--serials", "A\nB"};
        QTest::newRow("hidden names") << QStringList{"--boards", "2", "--name-prefix", "."};
    }
    void programRefuses() {
        QFETCH(QStringList, args);
        QProcess sim;
        sim.start(PV_SIM_PROGRAM, QStringList{"--ports-dir", ports_.path()} + args);
        // A program that accepted the options would keep running its boards, so a wrong acceptance
        // shows up here as a timeout.
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        // Code 2 marks refused options, apart from the 0 of an ordered shutdown; the empty
        // standard output confirms that no board was announced.
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(sim.readAllStandardOutput(), QByteArray());
        QVERIFY(!sim.readAllStandardError().isEmpty());  // with its reason
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSimRack)
#include "tst_simrack.moc"
