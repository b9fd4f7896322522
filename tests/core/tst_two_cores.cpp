// Two boards in one program: two cores, each against its own simulated board,
// refreshing themselves. Commands, values, alarms and session records of one
// never reach the other.
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "SimBoard.h"
#include "board/CommandText.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "record/SessionReader.h"
#include "settings/RecordSettings.h"
#include "support/TestEnvironment.h"

namespace {

// The firmware date is read back later from the link and from the record, so two different dates
// show which board answered. Where two boards get the same date, only the port name tells them
// apart.
SimOptions Board(const QString& name, int firmwareDate) {
    SimOptions options;
    options.portName = name;
    options.firmwareDate = firmwareDate;
    // At 50 ms between values, the five samples a test waits for need about a quarter of a second,
    // far below its 5000 ms limit.
    options.streamPeriodMs = 50;
    options.unpaced = true;
    return options;
}

// One board and its core, recording into folder.
struct Station {
    // The session's factory and settings go in here, before Connect, because the session that
    // needs them starts with the connection.
    Station(const QString& name, int firmwareDate, const QString& folder)
        : port(name), sim(Board(name, firmwareDate)) {
        core.Session().SetFactory([](QString* error) {
            return SessionRecordLoader::Create({QStringLiteral(PV_MODULE_DIR)}, error);
        });
        // Only the folder is set; the other settings keep their defaults.
        RecordSettings settings;
        settings.dataFolder = folder;
        core.Session().SetSettings(settings);
    }

    // Brings the station to a known state: session started, connection made and the all-off
    // received by the simulated board. A false means that one of these failed or took longer than
    // 5 s.
    bool Connect() {
        if (!sim.Start())
            return false;
        QSignalSpy started(&core.Session(), &SessionBinding::sessionStarted);
        // The future is tested with isFinished before result is read, since result on an
        // unfinished QFuture blocks this thread, and with it the event loop.
        const QFuture<bool> connected = core.Connect(port);
        // The connect's own all-off ends with the second valve.
        return started.wait(5000) && connected.isFinished() && connected.result() &&
               sim.WaitForReceived(QStringLiteral("V2OFF"), 5000);
    }

    // True says that the gate accepted the command, not that the board has carried it out. Callers
    // wait on the simulator's state for that.
    bool Submit(const BoardCommand& command) {
        return core.Gate().Submit(command, CommandSource::Manual).allowed;
    }

    // How often the gate's history has the command.
    qsizetype Count(BoardCommand::Op op) {
        const std::deque<CommandRecord>& history = core.Gate().History();
        return std::count_if(history.begin(), history.end(),
                             [op](const CommandRecord& r) { return r.command.op == op; });
    }
    bool Has(BoardCommand::Op op) { return Count(op) > 0; }

    // The order of these members matters: sim is built from the options before core exists, and
    // core is destroyed before sim, so the core never outlives its board.
    QString port;
    CSimBoard sim;
    Instrument core;
    // One counter per SensorKind, indexed by its integer value and starting at zero. It counts
    // only where a test connects samplesTaken to it.
    int samples[kSensorKindCount] = {};
};

// Collects the texts of one kind in the order of their ids, so the first entry is the event
// recorded first. No event of that kind gives an empty list.
QStringList EventTexts(const SessionReader& reader, const QString& kind) {
    QStringList texts;
    SessionReader::Filter inOrder;
    inOrder.inIdOrder = true;
    reader.ForEachEvent(inOrder, [&](const SessionReader::Event& e) {
        if (e.kind == kind)
            texts << e.text;
        return true;
    });
    return texts;
}

// A set drops the thousands of repeats. Comparing it with a set of one name checks two things at
// once: that quantity was recorded, and no other was.
QSet<QString> SampleQuantities(const SessionReader& reader) {
    QSet<QString> quantities;
    reader.ForEachSample({}, [&](const SessionReader::Sample& s) {
        quantities.insert(s.quantity);
        return true;
    });
    return quantities;
}

}  // namespace

// The two tests build their own stations and data folders; they share just the redirected
// environment.
class TestTwoCores : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Both directories are members so that they last as long as the test object; they are removed
    // when it is destroyed.
    QTemporaryDir m_runtime;

private slots:
    // Qt Test runs this once before the first test, so the environment is redirected before any
    // Station is built.
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // One long sequence in which later parts need the state left by earlier ones: the alarm must
    // find A's channel 5 still running, and B's valve must still be open after it.
    void eachBoardKeepsToItsOwnCore() {
        // One data folder for both, as one user's settings give it.
        QTemporaryDir records;
        // Declared after the folder, the stations are destroyed before it is removed.
        Station a(QStringLiteral("SIM1"), 20230317, records.path());
        Station b(QStringLiteral("SIM2"), 20240101, records.path());
        for (Station* s : {&a, &b}) {
            // The lambda keeps a bare pointer to the station. That holds because the connection
            // ends with the sender, which is a member of the same station.
            QObject::connect(&s->core, &Instrument::samplesTaken,
                             [s](const std::vector<LinkSample>& taken) {
                                 for (const LinkSample& sample : taken)
                                     ++s->samples[static_cast<int>(sample.kind)];
                             });
        }
        QVERIFY(a.Connect());
        QVERIFY(b.Connect());
        QCOMPARE(a.core.Link().firmwareDate, 20230317);
        QCOMPARE(b.core.Link().firmwareDate, 20240101);
        // Connect has waited for the last command of its all-off, so nothing of it arrives after
        // this. What the boards list from here on comes from the steps below.
        a.sim.ClearReceived();
        b.sim.ClearReceived();

        // Commands: a pump on A, a valve on B.
        QVERIFY(a.Submit({BoardCommand::Op::ChannelOn, 5, 0, SensorKind::None}));
        QVERIFY(b.Submit({BoardCommand::Op::OpenValve, 1, 0, SensorKind::None}));
        QTRY_VERIFY_WITH_TIMEOUT(a.sim.IsChannelRunning(5), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(b.sim.IsValveOpen(1), 5000);
        // The crossed checks come after both commands have taken effect on their own boards. Made
        // earlier, they could pass merely because nothing had arrived yet.
        QVERIFY(!b.sim.IsChannelRunning(5));
        QVERIFY(!a.sim.IsValveOpen(1));
        QVERIFY(a.core.State().IsChannelOn(5));
        QVERIFY(!b.core.State().IsChannelOn(5));
        QVERIFY(a.Has(BoardCommand::Op::ChannelOn) && !a.Has(BoardCommand::Op::OpenValve));
        QVERIFY(b.Has(BoardCommand::Op::OpenValve) && !b.Has(BoardCommand::Op::ChannelOn));

        // Values: pressure from A, liquid flow from B; nobody calls Tick here,
        // each core refreshes itself.
        Verdict verdict;
        a.core.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure},
                                     CommandSource::Manual, {}, verdict);
        // The same verdict is filled by both submissions, so it is checked before the second
        // overwrites it.
        QVERIFY(verdict.allowed);
        b.core.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                     CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        const int pressure = static_cast<int>(SensorKind::Pressure);
        const int flow = static_cast<int>(SensorKind::LiquidFlow);
        // Both streams must have delivered before the zeros below mean anything.
        QTRY_VERIFY_WITH_TIMEOUT(a.samples[pressure] >= 5 && b.samples[flow] >= 5, 5000);
        QCOMPARE(a.samples[flow], 0);
        QCOMPARE(b.samples[pressure], 0);
        QVERIFY(!a.core.Link().IsStreamOn(SensorKind::LiquidFlow));
        QVERIFY(!b.core.Link().IsStreamOn(SensorKind::Pressure));

        // Alarms: A's pressure rule switches A off; B keeps its valve and
        // raises nothing.
        AlarmSettings alarms;
        // A reference into alarms: the edits below have to be made before SetSettings is given the
        // whole set.
        AlarmRule& rule = alarms.rules[pressure];
        rule.hasHigh = true;
        rule.high = -1e9;  // whatever A's board says is above it
        rule.holdMs = 100;
        rule.action = AlarmAction::AllOff;
        a.core.Alarms().SetSettings(alarms);
        QTRY_VERIFY_WITH_TIMEOUT(a.core.Alarms().UnacknowledgedCount() > 0, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!a.sim.IsChannelRunning(5), 5000);
        // Six stream periods of 50 ms, in which B could still show a wrong reaction before it is
        // checked for none.
        QTest::qWait(300);
        QCOMPARE(b.core.Alarms().UnacknowledgedCount(), 0);
        QVERIFY(b.sim.IsValveOpen(1));
        QVERIFY(!b.sim.Received().contains(QStringLiteral("RP")));
        // The connect's all-off on each; the alarm's on A alone.
        QCOMPARE(a.Count(BoardCommand::Op::AllOff), 2);
        // ClearReceived emptied the simulator's list, not the gate's history, so the connect's
        // all-off is still counted here: 1 + 1 for A, 1 for B.
        QCOMPARE(b.Count(BoardCommand::Op::AllOff), 1);

        // Records: a session each, in its own file, with its own board's
        // values, commands and alarms only.
        QSignalSpy aFinished(&a.core.Session(), &SessionBinding::sessionFinished);
        QSignalSpy bFinished(&b.core.Session(), &SessionBinding::sessionFinished);
        a.core.Link().Disconnect();
        b.core.Link().Disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(aFinished.size() == 1 && bFinished.size() == 1, 5000);
        QVERIFY(a.core.Session().CurrentPath() != b.core.Session().CurrentPath());
        // Both sessions write to the same folder; exactly two files show that neither replaced the
        // other and no third was begun.
        QCOMPARE(QDir(records.path()).entryList({"*.pvsession"}, QDir::Files).size(), 2);

        SessionReader aRecord(a.core.Session().CurrentPath());
        SessionReader bRecord(b.core.Session().CurrentPath());
        QVERIFY2(aRecord.IsOpen(), qPrintable(aRecord.ErrorText()));
        QVERIFY2(bRecord.IsOpen(), qPrintable(bRecord.ErrorText()));
        QCOMPARE(aRecord.Meta().value("firmware_date"), QStringLiteral("20230317"));
        QCOMPARE(bRecord.Meta().value("firmware_date"), QStringLiteral("20240101"));
        QCOMPARE(SampleQuantities(aRecord), QSet<QString>{QStringLiteral("pressure")});
        QCOMPARE(SampleQuantities(bRecord), QSet<QString>{QStringLiteral("flow")});

        // The expected texts come from the same function and the same command values as above, so
        // a new wording needs no change here.
        const QString pumpOn = CommandText({BoardCommand::Op::ChannelOn, 5, 0, SensorKind::None});
        const QString valveOpen =
            CommandText({BoardCommand::Op::OpenValve, 1, 0, SensorKind::None});
        const QStringList aCommands = EventTexts(aRecord, QStringLiteral("command"));
        const QStringList bCommands = EventTexts(bRecord, QStringLiteral("command"));
        QVERIFY2(aCommands.contains(pumpOn), qPrintable(aCommands.join('\n')));
        QVERIFY2(!aCommands.contains(valveOpen), qPrintable(aCommands.join('\n')));
        QVERIFY2(bCommands.contains(valveOpen), qPrintable(bCommands.join('\n')));
        QVERIFY2(!bCommands.contains(pumpOn), qPrintable(bCommands.join('\n')));
        QVERIFY(!EventTexts(aRecord, QStringLiteral("alarm")).isEmpty());
        QVERIFY(EventTexts(bRecord, QStringLiteral("alarm")).isEmpty());
        // value(0) gives an empty string when there is no such event, so a missing connect fails
        // the check instead of reading past the list.
        QVERIFY(EventTexts(aRecord, QStringLiteral("connect")).value(0).contains("SIM1"));
        QVERIFY(EventTexts(bRecord, QStringLiteral("connect")).value(0).contains("SIM2"));
    }

    // Each board's session names it in its header: the name it had when the
    // session began and its identity. A rename during the session is an
    // event of that board's record alone; the next session has the new name.
    void sessionsNameTheirBoards() {
        QTemporaryDir records;
        Station a(QStringLiteral("SIM3"), 20230317, records.path());
        Station b(QStringLiteral("SIM4"), 20230317, records.path());
        // Set before Connect, because the header takes the name in force when the session begins.
        a.core.SetName(QStringLiteral("left rig"));
        b.core.SetName(QStringLiteral("right rig"));
        QVERIFY(a.Connect());
        QVERIFY(b.Connect());
        a.core.SetName(QStringLiteral("bench 2"));
        a.core.SetName(QStringLiteral("bench 2"));  // no change: nothing to tell
        // Read while the boards are connected and kept, to be compared with the files after both
        // have disconnected.
        const QString identity[2] = {a.core.BoardIdentity(), b.core.BoardIdentity()};

        QSignalSpy aFinished(&a.core.Session(), &SessionBinding::sessionFinished);
        QSignalSpy bFinished(&b.core.Session(), &SessionBinding::sessionFinished);
        a.core.Link().Disconnect();
        b.core.Link().Disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(aFinished.size() == 1 && bFinished.size() == 1, 5000);
        // Kept because the next session on A changes CurrentPath.
        const QString first = a.core.Session().CurrentPath();
        for (Station* s : {&a, &b}) {
            SessionReader record(s->core.Session().CurrentPath());
            QVERIFY2(record.IsOpen(), qPrintable(record.ErrorText()));
            const SessionReader::Summary summary = record.ReadSummary();
            QCOMPARE(summary.boardName,
                     s == &a ? QStringLiteral("left rig") : QStringLiteral("right rig"));
            QCOMPARE(summary.boardIdentity, identity[s == &a ? 0 : 1]);
            QVERIFY(summary.boardIdentity.endsWith(s->port));  // a virtual port's path
            QCOMPARE(summary.port, s->port);
            // The whole list is compared, so the repeated SetName above must not have added a
            // second entry.
            QCOMPARE(EventTexts(record, QStringLiteral("rename")),
                     s == &a ? QStringList{"board renamed from \"left rig\" to \"bench 2\""}
                             : QStringList{});
        }

        QSignalSpy started(&a.core.Session(), &SessionBinding::sessionStarted);
        // The future is not used; the session's start is what the test waits for.
        a.core.Connect(a.port);
        QVERIFY(started.wait(5000));
        QVERIFY(a.core.Session().CurrentPath() != first);
        QSignalSpy finished(&a.core.Session(), &SessionBinding::sessionFinished);
        a.core.Link().Disconnect();
        QVERIFY(finished.wait(5000));
        SessionReader again(a.core.Session().CurrentPath());
        QCOMPARE(again.ReadSummary().boardName, QStringLiteral("bench 2"));
        QVERIFY(EventTexts(again, QStringLiteral("rename")).isEmpty());
    }
};

// No widgets are used, so a core application is enough; it supplies the event loop that the waits
// above run.
QTEST_GUILESS_MAIN(TestTwoCores)
#include "tst_two_cores.moc"
