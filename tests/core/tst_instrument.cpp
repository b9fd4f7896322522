// The core against the simulated board over a real pty, refreshed as the
// window refreshes it: alarms reach the wire, a pulled board is noticed and
// its return is seen.
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "core/Instrument.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

// The 50 ms stream period is what the tests' times are set against: a 300 ms alarm hold spans
// about six readings, and the 500 ms freshness limit about ten.
SimOptions Board() {
    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 50;
    return options;
}

}  // namespace

// Each test builds its own board and instrument, so none depends on what an earlier one left
// running; only the two folders are shared. Channels count from 0 in the calls and from 1 on the
// wire: channel 1 is P2, channel 5 is P6.
class TestInstrument : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        // Qt Test runs this once before the first test, so the folders are in place before an
        // Instrument exists.
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    void pressureAlarmSwitchesEverythingOff() {
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        // The connect's own all off is not the alarm's.
        QVERIFY(sim.WaitForReceived(QStringLiteral("V2OFF"), 2000));
        // V2OFF ends the all off sequence, so after the wait above the whole of it has arrived and
        // can be cleared. Left in the list, it would satisfy the later wait for V2OFF without the
        // alarm having sent anything.
        sim.ClearReceived();
        // The board's own rules come with its identity: the test's after them.
        QTRY_VERIFY(!instrument.SettingsIdentity().isEmpty());
        AlarmSettings settings;
        AlarmRule& rule = settings.rules[int(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = -1;  // any pressure the board reports is above it
        // The hold also leaves time to see the pump running: the stream is switched on first, so
        // the count may have begun before the channel starts, and a much shorter hold could end
        // the run before the wait below notices it.
        rule.holdMs = 300;
        rule.action = AlarmAction::AllOff;
        instrument.Alarms().SetSettings(settings);
        Verdict verdict;
        instrument.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure},
                                         CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        QVERIFY(instrument.Gate()
                    .Submit({BoardCommand::Op::ChannelOn, 1, 0, SensorKind::None},
                            CommandSource::Manual)
                    .allowed);
        QVERIFY(TickUntil(
            instrument, [&] { return sim.IsChannelRunning(1); }, 3000));

        QVERIFY(TickUntil(
            instrument, [&] { return !instrument.Alarms().Alarms().empty(); }, 3000));
        QCOMPARE(instrument.Alarms().Alarms().back().kind, SafetyAlarm::Kind::High);
        // Waiting for the last command of the sequence makes the snapshot below complete; taken
        // earlier, it could lack RP or one of the P commands.
        QVERIFY(sim.WaitForReceived(QStringLiteral("V2OFF"), 2000));
        const QStringList received = sim.Received();
        for (int c = 1; c <= 6; ++c)
            QVERIFY2(received.contains(QStringLiteral("P%1OFF").arg(c)),
                     qPrintable(received.join(' ')));
        QVERIFY(received.contains(QStringLiteral("RP")));
        QVERIFY(received.contains(QStringLiteral("V1OFF")));
        QVERIFY2(!sim.IsChannelRunning(1), qPrintable(received.join(' ')));
    }

    // A program killed while CH6 ran leaves the board pumping; the next
    // program's connect switches everything off before anything else, and
    // tells the board every value it sends, the start values included.
    void connectAfterAKilledProgramStartsWithAllOff() {
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        using Op = BoardCommand::Op;
        {
            Instrument killed;
            QVERIFY(ConnectTo(killed));
            QVERIFY(
                killed.Gate().Submit({Op::SetFrequency, 2, 200}, CommandSource::Manual).allowed);
            QVERIFY(killed.Gate().Submit({Op::ChannelOn, 5}, CommandSource::Manual).allowed);
            // The commands must have left before the scope ends and destroys the instrument, or
            // the board might never start pumping.
            QVERIFY(killed.Link().WaitIdle());
        }  // gone without a disconnect, as after kill -9
        QTRY_VERIFY_WITH_TIMEOUT(sim.IsChannelRunning(5), 2000);
        // The leftover 200 gives the later check its meaning: the board reads 100 at the end only
        // if the second program really sent its value.
        QCOMPARE(sim.Frequency(2), 200);
        sim.ClearReceived();

        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        QVERIFY(instrument.Link().WaitIdle());
        QVERIFY(
            instrument.Gate().Submit({Op::SetFrequency, 2, 100}, CommandSource::Manual).allowed);
        QVERIFY(
            instrument.Gate().Submit({Op::SetAmplitude, 5, 200}, CommandSource::Manual).allowed);
        QVERIFY(instrument.Gate().Submit({Op::ChannelOn, 5}, CommandSource::Manual).allowed);
        QVERIFY(sim.WaitForReceived(QStringLiteral("P6V200"), 2000));
        // The whole list is compared, so order and repeats count too. Setting the amplitude and
        // switching on are two submits but give one P6V200, and nothing may come between the all
        // off and F2=100.
        QCOMPARE(sim.Received(),
                 QStringList({"V", "", "P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "P6OFF", "RP",
                              "V1OFF", "V2OFF", "F2=100", "P6V200"}));
        QCOMPARE(sim.Frequency(2), 100);
        // Three commands were submitted after the connect, yet the all off still stands at the
        // front of the history.
        QCOMPARE(instrument.Gate().History().front().text, QStringLiteral("all off"));
        QCOMPARE(instrument.Gate().History().front().sourceName, QStringLiteral("board connected"));
    }

    void pulledBoardIsAnAlarmAndItsReturnIsSeen() {
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        QSignalSpy returned(&instrument, &Instrument::portReturned);
        QVERIFY(ConnectTo(instrument));
        sim.Unplug();
        QVERIFY(TickUntil(
            instrument,
            [&] {
                // The emptiness test comes first because back() on an empty list is undefined.
                return !instrument.Alarms().Alarms().empty() &&
                       instrument.Alarms().Alarms().back().kind == SafetyAlarm::Kind::PortLost;
            },
            3000));
        QCOMPARE(instrument.Alarms().UnacknowledgedCount(), 1);
        QVERIFY(instrument.ReturnWatch().IsWatching());
        QCOMPARE(returned.count(), 0);

        // The old board has to let go of the link before the new one takes the same name.
        sim.Stop();
        CSimBoard again(Board());
        QVERIFY(again.Start());  // plugged in again: the same link in the ports folder
        QElapsedTimer back;
        back.start();
        // The spy's wait counts only a signal emitted from here on, so nothing that runs the event
        // loop should be put between the new board's start and this line. No ticks are given
        // meanwhile.
        QVERIFY(returned.wait(2000));
        QVERIFY(back.elapsed() < 2000);
        QCOMPARE(returned.at(0).at(0).toString(), QStringLiteral("SIM1"));
    }

    // Pulled while two channels run and two streams are on, plugged back: the
    // instrument connects again within 2 s by itself, switches everything off,
    // asks for the streams again and switches no pump on.
    void returnedBoardIsConnectedAgainWithOutputsOff() {
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        QSignalSpy reconnected(&instrument, &Instrument::reconnected);
        QVERIFY(ConnectTo(instrument));
        using Op = BoardCommand::Op;
        for (SensorKind kind : {SensorKind::Pressure, SensorKind::Analog1}) {
            Verdict verdict;
            instrument.Gate().SubmitForReply({Op::StreamOn, 0, 0, kind}, CommandSource::Manual, {},
                                             verdict);
            QVERIFY(verdict.allowed);
        }
        for (int c : {0, 5})
            QVERIFY(instrument.Gate().Submit({Op::ChannelOn, c}, CommandSource::Manual).allowed);
        // Both pumps must be seen running before the unplug, otherwise finding them off later
        // would prove nothing.
        QVERIFY(TickUntil(
            instrument, [&] { return sim.IsChannelRunning(0) && sim.IsChannelRunning(5); }, 3000));

        sim.Unplug();
        QVERIFY(TickUntil(
            instrument, [&] { return instrument.ReturnWatch().IsWatching(); }, 3000));
        sim.Stop();
        CSimBoard again(Board());
        QVERIFY(again.Start());
        QElapsedTimer back;
        back.start();
        QVERIFY(TickUntil(
            instrument, [&] { return !reconnected.isEmpty(); }, 2000));
        QVERIFY(reconnected.at(0).at(1).toBool());
        QVERIFY2(back.elapsed() < 2000, qPrintable(QString::number(back.elapsed())));
        QVERIFY(instrument.Link().IsConnected());
        // Both streams are awaited before the snapshot, so it covers the reconnect up to that
        // point.
        QVERIFY(again.WaitForReceived(QStringLiteral("DA1ON"), 2000));
        QVERIFY(TickUntil(
            instrument, [&] { return again.IsStreamOn(int(SensorKind::Pressure)); }, 2000));
        const QStringList received = again.Received();
        for (int c = 1; c <= 6; ++c)
            QVERIFY2(received.contains(QStringLiteral("P%1OFF").arg(c)),
                     qPrintable(received.join(' ')));
        // The pattern matches an amplitude such as P6V200 but not P6OFF, so a single switch-on
        // among the commands fails the test.
        for (const QString& command : received)
            QVERIFY2(!QRegularExpression(QStringLiteral("^P\\dV")).match(command).hasMatch(),
                     qPrintable(received.join(' ')));
        for (int c = 0; c < kChannelCount; ++c) {
            QVERIFY(!again.IsChannelRunning(c));
            // An empty optional fails this as well: the instrument has to know that the channel is
            // off, not merely have no value for it.
            QCOMPARE(instrument.State().ChannelOn(c), std::optional<bool>(false));
        }
        // The values flow again, and nothing is stale.
        QVERIFY(TickUntil(
            instrument,
            [&] {
                // A negative age must not pass as fresh, hence the lower bound.
                return instrument.Alarms().AgeMs(SensorKind::Analog1) >= 0 &&
                       instrument.Alarms().AgeMs(SensorKind::Analog1) < 500;
            },
            2000));
        QVERIFY(!instrument.Alarms().IsStale(SensorKind::Pressure));
    }
};

// The guiless main gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TestInstrument)
#include "tst_instrument.moc"
