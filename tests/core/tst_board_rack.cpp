// The boards of one program: names kept by identity, every board's own
// wire, All off on every board, a lost board or an alarm on one board
// leaving the others alone unless its action says all boards.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "SimBoard.h"
#include "core/BoardRack.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "settings/BoardSettingsBackend.h"
#include "settings/FakeSettingsBackend.h"
#include "support/TestEnvironment.h"

namespace {

SimOptions Board(int n) {
    SimOptions options;
    options.portName = QStringLiteral("SIM%1").arg(n);
    options.streamPeriodMs = 20;
    options.unpaced = true;
    return options;
}

// n simulated boards, each added to the rack and connected.
struct Rack {
    explicit Rack(int n) {
        for (int i = 1; i <= n; ++i)
            sims.push_back(std::make_unique<CSimBoard>(Board(i)));
    }

    bool ConnectAll() {
        for (int i = 0; i < int(sims.size()); ++i) {
            if (!sims[i]->Start())
                return false;
            Instrument* board = rack.Add();
            if (!board)
                return false;
            QSignalSpy identified(board, &Instrument::identified);
            const QFuture<bool> connected = board->Connect(QStringLiteral("SIM%1").arg(i + 1));
            if (!identified.wait(5000))
                return false;
            // The connect's own all-off ends with the second valve.
            if (!QTest::qWaitFor([&] { return connected.isFinished(); }, 5000) ||
                !connected.result())
                return false;
            if (!QTest::qWaitFor(
                    [&] { return sims[i]->Received().contains(QStringLiteral("V2OFF")); }, 5000))
                return false;
        }
        for (auto& sim : sims)
            sim->ClearReceived();
        return true;
    }

    std::vector<std::unique_ptr<CSimBoard>> sims;
    BoardRack rack;
};

bool Submit(Instrument* board, const BoardCommand& command) {
    return board->Gate().Submit(command, CommandSource::Manual).allowed;
}

}  // namespace

class TestBoardRack : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        qRegisterMetaType<Instrument*>();
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // Names: what a user may type, what is refused and why; found by name
    // whatever the case.
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem");  // part of the reason, empty: taken
        QTest::newRow("plain") << "left rig" << QString();
        QTest::newRow("unicode") << "Gerät µ-2" << QString();
        QTest::newRow("longest") << QString(BoardRack::kMaxNameLength, u'x') << QString();
        QTest::newRow("taken, other case") << "RIGHT"
                                           << "already named";
        QTest::newRow("empty") << ""
                               << "must not be empty";
        QTest::newRow("blank") << "   "
                               << "must not be empty";
        QTest::newRow("padded") << " left"
                                << "begin or end";
        QTest::newRow("too long") << QString(BoardRack::kMaxNameLength + 1, u'x') << "at most";
        QTest::newRow("slash") << "a/b"
                               << "may not hold";
        QTest::newRow("plus") << "a+"
                              << "may not hold";
        QTest::newRow("hash") << "#1"
                              << "may not hold";
        QTest::newRow("newline") << "a\nb"
                                 << "may not hold";
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        BoardRack rack;
        Instrument* right = rack.Add(QStringLiteral("right"));
        Instrument* other = rack.Add();
        QVERIFY(right && other);
        QCOMPARE(other->Name(), QStringLiteral("board 1"));
        QString error;
        const bool renamed = rack.Rename(other, name, &error);
        QCOMPARE(renamed, problem.isEmpty());
        if (renamed) {
            QCOMPARE(other->Name(), name);
            QCOMPARE(rack.Find(name.toUpper()), other);
        } else {
            QVERIFY2(error.contains(problem), qPrintable(error));
            QCOMPARE(other->Name(), QStringLiteral("board 1"));
            // Refused at Add as well, where no name means a free default one.
            if (!name.trimmed().isEmpty() && name == name.trimmed()) {
                QVERIFY(!rack.Add(name, &error));
                QCOMPARE(rack.Count(), 2);
            }
        }
        QCOMPARE(rack.Find(QStringLiteral("Right")), right);
        QCOMPARE(rack.Find(QStringLiteral("nobody")), nullptr);
        // The free default names skip the taken ones.
        QVERIFY(rack.Rename(right, QStringLiteral("board 2")));
        QCOMPARE(rack.Add()->Name(),
                 renamed ? QStringLiteral("board 1") : QStringLiteral("board 3"));
    }

    void noMoreThanTheMost() {
        BoardRack rack;
        for (int i = 0; i < BoardRack::kMaxBoards; ++i)
            QVERIFY(rack.Add());
        QString error;
        QVERIFY(!rack.Add({}, &error));
        QVERIFY2(error.contains(QStringLiteral("remove one")), qPrintable(error));
        QSignalSpy removed(&rack, &BoardRack::boardRemoved);
        Instrument* first = rack.Boards().front();
        rack.Remove(first);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(rack.Count(), BoardRack::kMaxBoards - 1);
        QVERIFY(rack.Add());
    }

    // A board's own value is read before the program's; a save writes both,
    // so a board new to the program starts from the values saved last.
    void boardSettingsFallBackToTheProgramsOwn() {
        CFakeSettingsBackend fake;
        SetSettingsBackend(&fake);
        PumpSettings left;
        left.frequency[0] = 321;
        SavePumpSettings(left, QStringLiteral("/dev/pts/7"));
        PumpSettings loaded;
        LoadPumpSettings(loaded, QStringLiteral("usb:NEW"));  // never saved: the last saved
        QCOMPARE(loaded.frequency[0], 321);
        PumpSettings right;
        right.frequency[0] = 150;
        SavePumpSettings(right, QStringLiteral("usb:NEW"));
        LoadPumpSettings(loaded, QStringLiteral("/dev/pts/7"));
        QCOMPARE(loaded.frequency[0], 321);
        LoadPumpSettings(loaded, QStringLiteral("usb:NEW"));
        QCOMPARE(loaded.frequency[0], 150);
        LoadPumpSettings(loaded);
        QCOMPARE(loaded.frequency[0], 150);
        // The identity's slashes make no groups of their own.
        QVERIFY(fake.values.contains(QStringLiteral("Boards/%2Fdev%2Fpts%2F7/Frequency1")));
        QVERIFY(fake.values.contains(QStringLiteral("Frequency1")));
        int kinds[kSlotCount] = {2, 0, 7, 1};
        SaveSlotKinds(kinds, QStringLiteral("usb:NEW"));
        fake.values[QStringLiteral("Boards/usb%3ANEW/Slot2")] = 99u;  // no such kind
        int back[kSlotCount] = {};
        LoadSlotKinds(back, QStringLiteral("usb:NEW"));
        QCOMPARE(QList<int>(back, back + kSlotCount), (QList<int>{2, 0, 7, 1}));
        SetSettingsBackend(nullptr);
    }

    void eachBoardItsOwnWire_data() {
        QTest::addColumn<int>("boards");
        QTest::newRow("two") << 2;
        QTest::newRow("four") << 4;
    }
    void eachBoardItsOwnWire() {
        QFETCH(int, boards);
        Rack r(boards);
        QVERIFY(r.ConnectAll());
        const std::vector<Instrument*>& cores = r.rack.Boards();
        // A command to one board reaches its wire and no other.
        for (int i = 0; i < boards; ++i) {
            QVERIFY(Submit(cores[i], {BoardCommand::Op::ChannelOn, i, 0, SensorKind::None}));
            QTRY_VERIFY_WITH_TIMEOUT(r.sims[i]->IsChannelRunning(i), 5000);
        }
        for (int i = 0; i < boards; ++i) {
            for (int c = 0; c < boards; ++c)
                QCOMPARE(r.sims[i]->IsChannelRunning(c), c == i);
            // Switched on by its amplitude: "P<n>V<a>".
            const QString mine = QStringLiteral("P%1V").arg(i + 1);
            auto sent = [&mine](const CSimBoard& sim) {
                const QStringList received = sim.Received();
                return std::any_of(received.begin(), received.end(),
                                   [&mine](const QString& c) { return c.startsWith(mine); });
            };
            QVERIFY2(sent(*r.sims[i]), qPrintable(r.sims[i]->Received().join(u' ')));
            for (int j = 0; j < boards; ++j) {
                if (j != i)
                    QVERIFY2(!sent(*r.sims[j]), qPrintable(r.sims[j]->Received().join(u' ')));
            }
        }
        // All off reaches every wire.
        for (auto& sim : r.sims)
            sim->ClearReceived();
        r.rack.AllOff(CommandSource::Manual, QStringLiteral("All off"));
        for (int i = 0; i < boards; ++i) {
            QVERIFY(r.sims[i]->WaitForReceived(QStringLiteral("V2OFF"), 5000));
            QTRY_VERIFY_WITH_TIMEOUT(!r.sims[i]->IsChannelRunning(i), 5000);
        }
    }

    // A lost board: the others keep streaming.
    void aLostBoardLeavesTheOthersStreaming() {
        Rack r(3);
        QVERIFY(r.ConnectAll());
        const std::vector<Instrument*>& cores = r.rack.Boards();
        int samples[3] = {};
        for (int i = 0; i < 3; ++i) {
            Verdict verdict;
            cores[i]->Gate().SubmitForReply(
                {BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure}, CommandSource::Manual, {},
                verdict);
            QVERIFY(verdict.allowed);
            QObject::connect(
                cores[i], &Instrument::samplesTaken,
                [&samples, i](const std::vector<LinkSample>& s) { samples[i] += int(s.size()); });
            QVERIFY(Submit(cores[i], {BoardCommand::Op::OpenValve, 1, 0, SensorKind::None}));
        }
        QTRY_VERIFY_WITH_TIMEOUT(samples[0] > 5 && samples[1] > 5 && samples[2] > 5, 5000);
        QSignalSpy lost(&cores[1]->Link(), &CDeviceLink::portLost);
        r.sims[1]->Unplug();
        QVERIFY(lost.wait(5000));
        QTest::qWait(2 * Instrument::kTickMs);  // what had arrived before the loss is taken
        const int before[3] = {samples[0], samples[1], samples[2]};
        QTest::qWait(500);
        QVERIFY(samples[0] > before[0] + 5);
        QVERIFY(samples[2] > before[2] + 5);
        QCOMPARE(samples[1], before[1]);
        // Their outputs are as they were: the lost board's action was its own.
        QVERIFY(r.sims[0]->IsValveOpen(1) && r.sims[2]->IsValveOpen(1));
        QVERIFY(cores[0]->Link().IsConnected() && cores[2]->Link().IsConnected());
    }

    // An alarm switches its own board off; only "all boards off" reaches
    // the others.
    void anAlarmReachesOtherBoardsOnlyWhenItSaysSo_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("othersOff");
        QTest::newRow("all off") << int(AlarmAction::AllOff) << false;
        QTest::newRow("all boards off") << int(AlarmAction::AllBoardsOff) << true;
    }
    void anAlarmReachesOtherBoardsOnlyWhenItSaysSo() {
        QFETCH(int, action);
        QFETCH(bool, othersOff);
        Rack r(2);
        QVERIFY(r.ConnectAll());
        Instrument* a = r.rack.Boards()[0];
        Instrument* b = r.rack.Boards()[1];
        QVERIFY(Submit(a, {BoardCommand::Op::ChannelOn, 4, 0, SensorKind::None}));
        QVERIFY(Submit(b, {BoardCommand::Op::ChannelOn, 4, 0, SensorKind::None}));
        QTRY_VERIFY_WITH_TIMEOUT(r.sims[0]->IsChannelRunning(4) && r.sims[1]->IsChannelRunning(4),
                                 5000);
        Verdict verdict;
        a->Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure},
                                 CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        AlarmSettings alarms;
        AlarmRule& rule = alarms.rules[static_cast<int>(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = -1e9;  // whatever the board says is above it
        rule.holdMs = 100;
        rule.action = static_cast<AlarmAction>(action);
        a->Alarms().SetSettings(alarms);
        QTRY_VERIFY_WITH_TIMEOUT(!r.sims[0]->IsChannelRunning(4), 5000);
        if (othersOff) {
            QTRY_VERIFY_WITH_TIMEOUT(!r.sims[1]->IsChannelRunning(4), 5000);
            // Recorded on the other board with the reason and where it came from.
            const auto& history = b->Gate().History();
            QVERIFY(std::any_of(history.begin(), history.end(), [a](const CommandRecord& rec) {
                return rec.command.op == BoardCommand::Op::AllOff &&
                       rec.sourceName.contains(a->Name());
            }));
        } else {
            QTest::qWait(400);
            QVERIFY(r.sims[1]->IsChannelRunning(4));
        }
        QCOMPARE(b->Alarms().UnacknowledgedCount(), 0);
    }

    // Two boards named and set up, then found on each other's ports (after a
    // reboot, say): the names and the board's own settings follow the board.
    void namesAndSettingsFollowTheBoardWhenThePortsSwap() {
        const QString serials[2] = {QStringLiteral("SWAP-A"), QStringLiteral("SWAP-B")};
        auto start = [&serials](std::unique_ptr<CSimBoard>(&sims)[2], bool swapped) {
            for (int i = 0; i < 2; ++i) {
                SimOptions options = Board(8 + i);
                options.serialNumber = serials[swapped ? 1 - i : i];
                sims[i] = std::make_unique<CSimBoard>(options);
                if (!sims[i]->Start())
                    return false;
            }
            return true;
        };
        auto connect = [](BoardRack& rack) {
            for (int i = 0; i < 2; ++i) {
                QSignalSpy identified(rack.Boards()[i], &Instrument::identified);
                rack.Boards()[i]->Connect(QStringLiteral("SIM%1").arg(8 + i));
                if (!identified.wait(5000))
                    return false;
            }
            return true;
        };
        std::unique_ptr<CSimBoard> sims[2];
        QVERIFY(start(sims, false));
        {
            BoardRack rack;
            rack.Add(QStringLiteral("left"));
            rack.Add(QStringLiteral("right"));
            QVERIFY(connect(rack));
            QCOMPARE(rack.Boards()[0]->SettingsIdentity(), QStringLiteral("usb:SWAP-A"));
            for (int i = 0; i < 2; ++i) {
                PumpSettings pump;
                pump.amplitude[2] = 100 + i;
                SavePumpSettings(pump, rack.Boards()[i]->SettingsIdentity());
            }
        }
        sims[0].reset();
        sims[1].reset();
        QVERIFY(start(sims, true));
        BoardRack rack;
        rack.Add();
        rack.Add();
        QVERIFY(connect(rack));
        // SIM8 now has the board that was "right", SIM9 the one that was "left".
        QCOMPARE(rack.Names(), (QStringList{QStringLiteral("right"), QStringLiteral("left")}));
        QCOMPARE(rack.Find(QStringLiteral("left"))->Link().portName, QStringLiteral("SIM9"));
        PumpSettings pump;
        LoadPumpSettings(pump, rack.Find(QStringLiteral("left"))->SettingsIdentity());
        QCOMPARE(pump.amplitude[2], 100);
        LoadPumpSettings(pump, rack.Find(QStringLiteral("right"))->SettingsIdentity());
        QCOMPARE(pump.amplitude[2], 101);
    }

    // A board's own limits come with it when it is identified; one that has
    // saved none keeps those in force.
    void ownLimitsComeWithTheBoard() {
        CSimBoard mine(Board(6));
        CSimBoard other(Board(7));
        QVERIFY(mine.Start() && other.Start());
        BoardRack rack;
        Instrument* a = rack.Add();
        Instrument* b = rack.Add();
        const int start = a->Gate().Limits().maxAmplitude[0];
        QSignalSpy aIdentified(a, &Instrument::identified);
        a->Connect(QStringLiteral("SIM6"));
        QVERIFY(aIdentified.wait(5000));
        SafetyLimits limits = a->Gate().Limits();
        limits.maxAmplitude[0] = start - 50;
        SaveSafetyLimits(limits, a->SettingsIdentity());
        // The other board has none of its own yet: the program's (saved last) hold.
        QSignalSpy bIdentified(b, &Instrument::identified);
        b->Connect(QStringLiteral("SIM7"));
        QVERIFY(bIdentified.wait(5000));
        QCOMPARE(b->Gate().Limits().maxAmplitude[0], start);
        limits.maxAmplitude[0] = start - 80;
        SaveSafetyLimits(limits, b->SettingsIdentity());
        // Each board connected again has its own back.
        for (Instrument* board : {a, b}) {
            QSignalSpy again(board, &Instrument::identified);
            board->Link().Disconnect();
            board->Connect(board == a ? QStringLiteral("SIM7") : QStringLiteral("SIM6"));
            QVERIFY(again.wait(5000));
        }
        // The ports swapped between the cores: the limits went with the boards.
        QCOMPARE(a->Gate().Limits().maxAmplitude[0], start - 80);
        QCOMPARE(b->Gate().Limits().maxAmplitude[0], start - 50);
    }

    // The name given to a board is kept for its identity: the board found
    // again by a rack that does not name it has it back.
    void aNameFollowsTheBoardsIdentity() {
        CSimBoard sim(Board(5));
        QVERIFY(sim.Start());
        QString identity;
        {
            BoardRack rack;
            Instrument* board = rack.Add(QStringLiteral("left rig"));
            QSignalSpy identified(board, &Instrument::identified);
            board->Connect(QStringLiteral("SIM5"));
            QVERIFY(identified.wait(5000));
            identity = identified.first().first().toString();
            QVERIFY(!identity.isEmpty());
            QCOMPARE(board->SettingsIdentity(), identity);
            QCOMPARE(rack.Find(identity), board);
        }
        QCOMPARE(BoardRack::KeptName(identity), QStringLiteral("left rig"));
        BoardRack rack;
        Instrument* again = rack.Add();
        QCOMPARE(again->Name(), QStringLiteral("board 1"));
        QSignalSpy renamed(&rack, &BoardRack::boardRenamed);
        again->Connect(QStringLiteral("SIM5"));
        QVERIFY(renamed.wait(5000));
        QCOMPARE(again->Name(), QStringLiteral("left rig"));
        // A name given now is kept instead.
        QVERIFY(rack.Rename(again, QStringLiteral("bench 2")));
        QCOMPARE(BoardRack::KeptName(identity), QStringLiteral("bench 2"));
    }
};

QTEST_GUILESS_MAIN(TestBoardRack)
#include "tst_board_rack.moc"
