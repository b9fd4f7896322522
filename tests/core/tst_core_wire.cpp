// The core against a raw pty peer: the bytes that go out are decided from
// what the board is known to have since this connect, never from what an
// earlier session or the program's first values suggest.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "core/Instrument.h"
#include "link/LinkAwait.h"
#include "link/PortNames.h"
#include "link/PtyBoard.h"
#include "link/PtyPeer.h"
#include "support/TestEnvironment.h"

using Op = BoardCommand::Op;

namespace {

QByteArray Line(const QByteArray& command) {
    return command + "\r\n" + QByteArray(1, '\0');
}

// The connect: identification, the driver report, then everything off.
const QByteArray kConnectWire =
    Wire({"V", "", "P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "P6OFF", "RP", "V1OFF", "V2OFF"});

}  // namespace

class TestCoreWire : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CPtyPeer> m_peer;
    std::unique_ptr<Instrument> m_core;

    bool Connect() {
        m_core->Link().portName = QStringLiteral("PTY1");
        QFuture<bool> connected = m_core->Link().Connect();
        return Await(connected) && m_core->Link().IsConnected();
    }
    bool Submit(const BoardCommand& command) {
        return m_core->Gate().Submit(command, CommandSource::Manual).allowed;
    }
    bool Sent(const QByteArray& wire) {
        if (!m_peer->WaitForReceived(wire, 5000))
            return false;
        QTest::qWait(20);  // nothing more may follow
        return m_peer->Received() == wire;
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.*.debug=false"));
        QVERIFY(QDir().mkpath(VirtualPortsDir()));
    }
    void init() {
        m_peer = std::make_unique<CPtyPeer>(VirtualPortsDir(), "PTY1");
        QVERIFY(m_peer->IsValid());
        m_peer->SetResponder(WellBehavedBoard);
        m_core = std::make_unique<Instrument>();
    }
    void cleanup() {
        m_core.reset();
        m_peer.reset();
    }

    // A board keeps what an earlier program or session left (200 Hz, say):
    // whatever was sent before, a value not told since this connect goes out.
    void eachConnectTellsTheBoardAgain_data() {
        QTest::addColumn<int>("earlierFrequency");  // -1: no earlier session in this program
        QTest::addColumn<int>("frequency");
        QTest::newRow("a fresh program at the start value") << -1 << 100;
        QTest::newRow("a second session at the first one's value") << 150 << 150;
        QTest::newRow("a second session back at the start value") << 100 << 100;
    }
    void eachConnectTellsTheBoardAgain() {
        QFETCH(int, earlierFrequency);
        QFETCH(int, frequency);
        QByteArray wire;
        if (earlierFrequency >= 0) {
            QVERIFY(Connect());
            QVERIFY(Submit({Op::SetFrequency, 2, earlierFrequency}));
            QVERIFY(Submit({Op::ChannelOn, 5}));
            Await(m_core->Link().Disconnect());
            wire += kConnectWire + Line("F2=" + QByteArray::number(earlierFrequency)) +
                    Wire({"P6V250", "POFF"});
        }
        QVERIFY(Connect());
        QVERIFY(Submit({Op::SetFrequency, 2, frequency}));
        QVERIFY(Submit({Op::SetAmplitude, 5, 200}));
        QVERIFY(Submit({Op::ChannelOn, 5}));
        wire += kConnectWire + Line("F2=" + QByteArray::number(frequency)) + Wire({"P6V200"});
        QVERIFY(Sent(wire));
    }

    void amplitudeAndFrequencyAreSentOnlyWhenTheyMatter() {
        QVERIFY(Connect());
        QVERIFY(Submit({Op::SetAmplitude, 1, 180}));  // CH2 is off: kept, not sent
        QVERIFY(Submit({Op::SetFrequency, 1, 100}));  // the start value, but never told: sent
        QVERIFY(Submit({Op::ChannelOn, 1}));          // CH1-CH4 never told: their frequency first
        QVERIFY(Submit({Op::SetAmplitude, 1, 180}));  // unchanged while running: nothing
        QVERIFY(Submit({Op::SetFrequency, 1, 100}));  // told already: nothing
        QVERIFY(Submit({Op::SetFrequency, 1, 120}));
        QVERIFY(Submit({Op::ChannelOff, 1}));
        QVERIFY(Sent(kConnectWire + Wire({"F1=100", "F0=100", "P2V180", "F1=120", "P2OFF"})));
        const BoardState& state = m_core->State();
        QCOMPARE(state.Amplitude(1), std::optional<int>(180));
        QCOMPARE(state.Frequency(1), std::optional<int>(120));
        QCOMPARE(state.Frequency(0), std::optional<int>(100));
        QCOMPARE(state.ChannelOn(1), std::optional<bool>(false));
        QVERIFY(!state.Frequency(2).has_value());
    }

    // The board takes a regulation type when it answers; the state follows
    // the answer, and a later connect's state is not changed by it.
    void regulationTypeCountsWhenTheBoardTakesIt() {
        m_peer->SetResponder([](const QByteArray& c) {
            if (c == "RSID") {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return QByteArray("OK\r\n");
            }
            if (c == "RSHF")
                return QByteArray("ERROR: kv-Tovan missing\r\n");
            return WellBehavedBoard(c);
        });
        QVERIFY(Connect());
        QVERIFY(m_core->Gate().TakeOutput(Output::Regulation, CommandSource::Manual));
        const BoardState& state = m_core->State();
        Verdict verdict;
        QFuture<ReplyStatus> answer = m_core->Gate().SubmitForReply(
            {Op::SelectRegulation, 0, kFlowControlIndirect}, CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        QVERIFY(!state.RegulationType().has_value());  // not answered yet
        QCOMPARE(Await(answer), ReplyStatus::Ok);
        QCOMPARE(state.RegulationType(), std::optional<int>(kFlowControlIndirect));
        QVERIFY(Submit({Op::StartRegulation}));
        QVERIFY(state.IsChannelOn(4));  // the indirect regulation drives CH5

        answer = m_core->Gate().SubmitForReply({Op::SelectRegulation, 0, kFlowControlHighDirect},
                                               CommandSource::Manual, {}, verdict);
        QCOMPARE(Await(answer), ReplyStatus::TovanMissing);
        QCOMPARE(state.RegulationType(), std::optional<int>(kFlowControlIndirect));
        QCOMPARE(state.ChannelOn(4), std::optional<bool>(false));  // switched over all the same
        QCOMPARE(state.RegulationRunning(), std::optional<bool>(false));

        // An answer that comes after the next connect has begun counts for nothing.
        answer = m_core->Gate().SubmitForReply({Op::SelectRegulation, 0, kFlowControlIndirect},
                                               CommandSource::Manual, {}, verdict);
        QVERIFY(Connect());
        Await(answer);
        QCoreApplication::processEvents();
        QVERIFY(!state.RegulationType().has_value());
    }

    // The core goes while the board is still choosing a regulation: the link
    // serves the selection as it goes, and its answer reaches nobody.
    void coreGoesBeforeTheSelectionIsAnswered() {
        m_peer->SetResponder([](const QByteArray& c) {
            if (c == "RSID") {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return QByteArray("OK\r\n");
            }
            return WellBehavedBoard(c);
        });
        QVERIFY(Connect());
        QVERIFY(m_core->Gate().TakeOutput(Output::Regulation, CommandSource::Manual));
        Verdict verdict;
        const QFuture<ReplyStatus> answer = m_core->Gate().SubmitForReply(
            {Op::SelectRegulation, 0, kFlowControlIndirect}, CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        m_core.reset();
        QVERIFY(m_peer->WaitForReceived(Line("RSID"), 5000));
        QVERIFY(!answer.isFinished() || answer.isCanceled());
    }

    // Another port picked while the first board is still being identified:
    // the board found there was told nothing of what went to the first.
    void anotherPortPickedWhileConnectingKnowsNothing() {
        m_peer->SetResponder([](const QByteArray& c) {
            return c == "V" ? QByteArray() : WellBehavedBoard(c);  // never identifies itself
        });
        CPtyPeer second(VirtualPortsDir(), "PTY2");
        QVERIFY(second.IsValid());
        second.SetResponder(WellBehavedBoard);
        CDeviceLink& link = m_core->Link();
        link.portName = QStringLiteral("PTY1");
        const QFuture<bool> first = link.Connect();
        QVERIFY(Submit({Op::SetFluid, 0, 1}));
        QVERIFY(Submit({Op::SetRegulationTarget, 0, 400}));
        link.Disconnect();
        link.portName = QStringLiteral("PTY2");
        QFuture<bool> connected = link.Connect();
        QVERIFY(Await(connected) && link.IsConnected());
        QVERIFY(!Await(first));
        const BoardState& state = m_core->State();
        QVERIFY(!state.Fluid().has_value());
        QVERIFY(!state.RegulationTarget().has_value());
        QCOMPARE(state.ChannelOn(4), std::optional<bool>(false));  // the connect's switch-off
        QVERIFY(!second.Received().contains("L1"));
    }

    // A lost board runs what nobody knows: nothing counts as on, nothing as told.
    void lostBoardIsNotKnown() {
        QVERIFY(Connect());
        QVERIFY(Submit({Op::SetFrequency, 2, 120}));
        QVERIFY(Submit({Op::ChannelOn, 5}));
        QVERIFY(Submit({Op::OpenValve, 1}));
        QVERIFY(m_core->State().IsChannelOn(5));
        QSignalSpy lost(&m_core->Link(), &CDeviceLink::portLost);
        m_peer->Unplug();
        QTRY_VERIFY_WITH_TIMEOUT((m_core->Tick(), lost.count() == 1), 5000);
        const BoardState& state = m_core->State();
        for (int c = 0; c < kChannelCount; ++c)
            QVERIFY(!state.ChannelOn(c).has_value());
        QVERIFY(!state.Frequency(2).has_value());
        QVERIFY(!state.ValveOpen(1).has_value());
    }
};

QTEST_GUILESS_MAIN(TestCoreWire)
#include "tst_core_wire.moc"
