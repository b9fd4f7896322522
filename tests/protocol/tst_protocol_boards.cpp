// One protocol across two simulated boards, each with its own core in one
// rack: the run of the right board waits on the left board's pressure and
// then switches its own pump. Both wires are checked, with the times the
// commands arrived; an all-off, a loss or the removal of either board ends
// the run and switches off both.
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include "SimBoard.h"
#include "core/BoardRack.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "core/ProtocolBinding.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"
#include "settings/SteadyClock.h"
#include "support/TestEnvironment.h"

using Outcome = ProtocolRunner::Outcome;

namespace {

// What reached one board's wire, with the steady time each command arrived
// and what a probe read at that moment.
struct Wire {
    struct Command {
        QString text;
        qint64 atMs;
        double probed;
    };
    mutable QMutex mutex;
    QList<Command> commands;
    std::function<double()> probe;

    void Record(const QString& command) {
        QMutexLocker lock(&mutex);
        commands.append({command, SteadyClock::NowNs() / IClock::kNsPerMs, probe ? probe() : 0.0});
    }
    void SetProbe(std::function<double()> read) {
        QMutexLocker lock(&mutex);
        probe = std::move(read);
    }
    // What the probe read as text first arrived.
    double ProbedAt(const QString& text) const {
        for (const Command& c : Taken()) {
            if (c.text == text)
                return c.probed;
        }
        return -1;
    }
    void Clear() {
        QMutexLocker lock(&mutex);
        commands.clear();
    }
    QList<Command> Taken() const {
        QMutexLocker lock(&mutex);
        return commands;
    }
    // The first arrival of text, or -1.
    qint64 At(const QString& text) const {
        for (const Command& c : Taken()) {
            if (c.text == text)
                return c.atMs;
        }
        return -1;
    }
    qsizetype Count(const QString& text) const {
        qsizetype n = 0;
        for (const Command& c : Taken())
            n += c.text == text ? 1 : 0;
        return n;
    }
    QString Text() const {
        QStringList lines;
        for (const Command& c : Taken())
            lines << QStringLiteral("%1 %2").arg(c.atMs).arg(c.text);
        return lines.join(u'\n');
    }
};

// A simulated board on its port, its wire recorded, and its core in the rack.
struct Station {
    Station(BoardRack& rack, const QString& name, const QString& portName) : port(portName) {
        SimOptions options;
        options.portName = port;
        options.streamPeriodMs = 20;
        options.unpaced = true;
        options.tauMs = 100;  // the pressure settles within a second
        sim = std::make_unique<CSimBoard>(options);
        sim->SetCommandHook([this](const QString& command) { wire.Record(command); });
        core = rack.Add(name);
    }

    void Connect() {
        QVERIFY(core != nullptr);
        QVERIFY(sim->Start());
        const QFuture<bool> connected = core->Connect(port);
        QTRY_VERIFY_WITH_TIMEOUT(connected.isFinished(), 5000);
        QVERIFY(connected.result());
        // The connect's own all-off ends with the second valve.
        QVERIFY(sim->WaitForReceived(QStringLiteral("V2OFF"), 5000));
    }

    QString port;
    Wire wire;
    std::unique_ptr<CSimBoard> sim;
    Instrument* core = nullptr;
};

Protocol Parse(const char* steps) {
    const QByteArray json =
        QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": 1, "steps": )") + steps +
        '}';
    ProtocolFile::LoadResult result = ProtocolFile::Parse(json);
    if (!result.protocol)
        qFatal("fixture does not load: %s", qPrintable(result.error));
    return *result.protocol;
}

}  // namespace

class TestProtocolBoards : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<BoardRack> m_rack;
    std::unique_ptr<Station> m_left;
    std::unique_ptr<Station> m_right;

    // Both boards connected, the left one streaming its pressure; the wires
    // recorded from here on.
    void Connect() {
        m_rack = std::make_unique<BoardRack>();
        m_left = std::make_unique<Station>(*m_rack, QStringLiteral("left"), QStringLiteral("SIM1"));
        m_right =
            std::make_unique<Station>(*m_rack, QStringLiteral("right"), QStringLiteral("SIM2"));
        m_left->Connect();
        m_right->Connect();
        if (QTest::currentTestFailed())
            return;
        Verdict verdict;
        m_left->core->Gate().SubmitForReply(
            {BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure}, CommandSource::Manual, {},
            verdict);
        QVERIFY(verdict.allowed);
        QTRY_VERIFY_WITH_TIMEOUT(m_left->core->Link().IsStreamOn(SensorKind::Pressure), 5000);
        QVERIFY(!m_right->core->Link().IsStreamOn(SensorKind::Pressure));
        m_left->wire.Clear();
        m_right->wire.Clear();
    }

    QString Transcript() const {
        return QStringLiteral("left:\n%1\nright:\n%2")
            .arg(m_left->wire.Text(), m_right->wire.Text());
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(
            QStringLiteral("pulsaverde.serial.debug=false\npulsaverde.safety.info=false"));
    }

    void cleanup() {
        m_rack.reset();
        m_left.reset();
        m_right.reset();
    }

    // Right's run: left's pump builds up left's pressure; once it has held
    // above 200 mbar for 0.3 s, right's CH1 runs for half a second.
    void waitOnTheLeftSwitchesTheRight() {
        Connect();
        if (QTest::currentTestFailed())
            return;
        ProtocolRunner& runner = m_right->core->Runner();
        QSignalSpy finished(&runner, &ProtocolRunner::finished);
        QList<qint64> starts;  // the steady time each step started
        connect(&runner, &ProtocolRunner::stepStarted, this,
                [&](const StepPath&, qint64, qint64 actualMs) {
                    starts << runner.StartClockMs() + actualMs;
                });
        // Left's pressure as each command reaches right's wire, in mbar.
        CSimBoard* leftSim = m_left->sim.get();
        m_right->wire.SetProbe([leftSim] { return leftSim->Pressure() * 1000.0; });
        QString error;
        QVERIFY2(runner.Start(Parse(R"([
            {"step": "set", "board": "left", "channel": "CH6", "frequency": 100, "amplitude": 250,
             "on": true},
            {"step": "waitUntil", "board": "left", "quantity": "pressure", "above": 200,
             "hold": 0.3, "timeout": 10},
            {"step": "set", "channel": "CH1", "amplitude": 120, "on": true},
            {"step": "wait", "duration": 0.5},
            {"step": "set", "channel": "CH1", "on": false},
            {"step": "set", "board": "left", "channel": "CH6", "on": false}])"),
                              m_right->core->Protocols().Context(), &error),
                 qPrintable(error));
        // Owned on both boards while it runs.
        QCOMPARE(m_left->core->Gate().OwnerOf(Output::Ch6), CommandSource::Protocol);
        QCOMPARE(m_right->core->Gate().OwnerOf(Output::Ch1), CommandSource::Protocol);
        QCOMPARE(m_left->core->Gate().OwnerOf(Output::Ch1), CommandSource::Manual);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QVERIFY2(finished[0][0].value<Outcome>() == Outcome::Completed,
                 qPrintable(finished[0][1].toString()));
        QTRY_VERIFY_WITH_TIMEOUT(m_left->wire.At(QStringLiteral("P6OFF")) >= 0, 5000);
        QCOMPARE(starts.size(), 6);

        const Wire& left = m_left->wire;
        const Wire& right = m_right->wire;
        const qint64 leftOn = left.At(QStringLiteral("P6V250"));
        const qint64 leftOff = left.At(QStringLiteral("P6OFF"));
        const qint64 rightOn = right.At(QStringLiteral("P1V120"));
        const qint64 rightOff = right.At(QStringLiteral("P1OFF"));
        QVERIFY2(leftOn >= 0 && leftOff >= 0 && rightOn >= 0 && rightOff >= 0,
                 qPrintable(Transcript()));
        // Each board got its own commands only.
        QVERIFY2(
            left.At(QStringLiteral("F2=100")) >= 0 && left.At(QStringLiteral("F2=100")) <= leftOn,
            qPrintable(Transcript()));
        for (const Wire::Command& c : left.Taken())
            QVERIFY2(!c.text.startsWith(QLatin1String("P1")), qPrintable(Transcript()));
        for (const Wire::Command& c : right.Taken())
            QVERIFY2(!c.text.startsWith(QLatin1String("P6")) && !c.text.startsWith("F2"),
                     qPrintable(Transcript()));
        // The order across the two wires, and the times the plan gives: the
        // right pump only after left's pressure has held for its 0.3 s, off
        // half a second later, then the left pump. The last two steps go out
        // in the same moment on two links, each on its own thread: their
        // bytes may cross by a few milliseconds.
        constexpr qint64 kTwoLinksMs = 50;
        QVERIFY2(leftOn < rightOn && rightOn < rightOff && rightOff <= leftOff + kTwoLinksMs,
                 qPrintable(Transcript()));
        QVERIFY2(starts[2] - starts[1] >= 300, qPrintable(Transcript()));
        QVERIFY2(rightOn >= starts[2] && rightOn - leftOn >= 300, qPrintable(Transcript()));
        QVERIFY2(rightOff - rightOn >= 250 && rightOff - rightOn < 3000, qPrintable(Transcript()));
        // Left's pressure was above the threshold when right's pump went on.
        QVERIFY2(right.ProbedAt(QStringLiteral("P1V120")) > 200.0, qPrintable(Transcript()));
        // Completed: no all-off anywhere, every output back, both pumps off.
        QCOMPARE(left.Count(QStringLiteral("RP")), 0);
        QCOMPARE(right.Count(QStringLiteral("RP")), 0);
        for (Instrument* core : {m_left->core, m_right->core}) {
            for (int o = 0; o < kOutputCount; ++o)
                QCOMPARE(core->Gate().OwnerOf(Output(o)), CommandSource::Manual);
        }
        QVERIFY(!m_left->sim->IsChannelRunning(5));
        QVERIFY(!m_right->sim->IsChannelRunning(0));
    }

    // An all-off, a loss or the removal of either board ends right's run,
    // which drives both: each board's pump goes off on its own wire, and the
    // board whose all-off ended the run gets no second one from it.
    void anEndOnEitherBoardSwitchesOffBoth_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("leftAllOffs");  // on left's wire; -1: left is gone
        QTest::newRow("all off on left")
            << "all off on left" << int(Outcome::AllOff) << "the test (on left)" << 1;
        QTest::newRow("left unplugged")
            << "left unplugged" << int(Outcome::BoardLost) << "board left was lost" << -1;
        // The run's, then the removal's own.
        QTest::newRow("left taken out of the rack")
            << "left removed" << int(Outcome::BoardLost) << "board left was lost" << 2;
        QTest::newRow("the run's own board taken out of the rack")
            << "right removed" << int(Outcome::AllOff) << "board removed" << 1;
    }
    void anEndOnEitherBoardSwitchesOffBoth() {
        QFETCH(QString, event);
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        QFETCH(int, leftAllOffs);
        Connect();
        if (QTest::currentTestFailed())
            return;
        ProtocolRunner& runner = m_right->core->Runner();
        QSignalSpy finished(&runner, &ProtocolRunner::finished);
        QString error;
        QVERIFY2(runner.Start(Parse(R"([
            {"step": "set", "board": "left", "channel": "CH6", "amplitude": 250, "on": true},
            {"step": "set", "channel": "CH1", "amplitude": 120, "on": true},
            {"step": "wait", "duration": 60}])"),
                              m_right->core->Protocols().Context(), &error),
                 qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(m_right->sim->IsChannelRunning(0), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_left->sim->IsChannelRunning(5), 5000);
        if (event == QLatin1String("all off on left")) {
            m_left->core->Gate().AllOff(CommandSource::Manual, QStringLiteral("the test"));
        } else if (event == QLatin1String("left unplugged")) {
            m_left->sim->Unplug();
        } else if (event == QLatin1String("left removed")) {
            m_rack->Remove(m_left->core);
            m_left->core = nullptr;
        } else {
            m_rack->Remove(m_right->core);
            m_right->core = nullptr;
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished[0][0].value<Outcome>(), Outcome(outcome));
        QVERIFY2(finished[0][1].toString().contains(reason), qPrintable(finished[0][1].toString()));

        QTRY_VERIFY_WITH_TIMEOUT(!m_right->sim->IsChannelRunning(0), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_right->wire.Count(QStringLiteral("RP")) == 1, 5000);
        // Times in whole milliseconds: the switch-off may share the switch-on's.
        QVERIFY2(m_right->wire.At(QStringLiteral("P1OFF")) >= m_right->wire.At("P1V120"),
                 qPrintable(Transcript()));
        if (leftAllOffs > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(!m_left->sim->IsChannelRunning(5), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(m_left->wire.Count(QStringLiteral("RP")) >= leftAllOffs, 5000);
            QTest::qWait(200);
            QVERIFY2(m_left->wire.Count(QStringLiteral("RP")) == leftAllOffs,
                     qPrintable(Transcript()));
        }
        QTest::qWait(200);
        QCOMPARE(m_right->wire.Count(QStringLiteral("RP")), 1);
        for (Instrument* core : {m_left->core, m_right->core}) {
            for (int o = 0; core && o < kOutputCount; ++o)
                QCOMPARE(core->Gate().OwnerOf(Output(o)), CommandSource::Manual);
        }
    }
};

QTEST_GUILESS_MAIN(TestProtocolBoards)
#include "tst_protocol_boards.moc"
