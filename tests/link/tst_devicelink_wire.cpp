/*
 * Checks the bytes a CDeviceLink writes to a pty peer and how its state follows the peer's
 * answers. A fresh peer and link are built for each test, with a responder that answers like a
 * healthy board; tests swap the responder to make the board refuse, delay or stay silent. The link
 * does its port work on a thread of its own, so tests wait on the peer for bytes and use Await or
 * WaitIdle for outcomes. Values and plain replies show up in the link's fields once PollReplies
 * has run.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <functional>
#include <memory>
#include <thread>

#include "board/DriverRanges.h"
#include "link/DeviceLink.h"
#include "link/LinkAwait.h"
#include "link/PortNames.h"
#include "link/PtyBoard.h"
#include "link/PtyPeer.h"

using LinkOp = std::function<void(CDeviceLink&)>;
// Lets a data table hold a callable as a column, so that each row of commandBytes brings its own
// action.
Q_DECLARE_METATYPE(LinkOp)
Q_DECLARE_METATYPE(ReplyStatus)

namespace {

// Keeps the error texts in order, so a test can compare the whole list and also prove that nothing
// was shown.
struct CRecordingNotifier : IConnectNotifier {
    QStringList texts;
    void ShowConnectError(const QString& text) override { texts.append(text); }
};

}  // namespace

// The link against a raw pty peer: what goes on the wire, byte for byte, and
// how the link copes with the board's answers, silence and faults.
class TestDeviceLinkWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules("pulsaverde.serial.debug=false");
        // The peers built in init are placed in this directory, so it is made once before the
        // first of them.
        QVERIFY(QDir().mkpath(VirtualPortsDir()));
    }
    // Runs before each test and each data row. It names the port but does not connect; a test that
    // needs an identified board calls Connect itself. The notifier is shared by all tests, so its
    // texts are cleared here by hand.
    void init() {
        m_peer = std::make_unique<CPtyPeer>(VirtualPortsDir(), "PTY1");
        QVERIFY(m_peer->IsValid());
        m_peer->SetResponder(WellBehavedBoard);
        m_link = std::make_unique<CDeviceLink>();
        m_link->SetNotifier(&m_notifier);
        m_link->portName = "PTY1";
        m_notifier.texts.clear();
    }
    // The link goes first, so that it closes its port while the peer still exists. The other way
    // round, an open link would see an unplug during teardown.
    void cleanup() {
        m_link.reset();
        m_peer.reset();
    }

    // Pairs one call with the complete bytes it may cause. Apart from the connect row, the calls
    // are made on a link that never connected; the expected bytes hold no V, so a command opens
    // the named port by itself without identifying the board first.
    void commandBytes_data() {
        QTest::addColumn<LinkOp>("op");
        QTest::addColumn<QByteArray>("wire");
        const auto row = [](const char* name, LinkOp op, const QByteArray& wire) {
            QTest::newRow(name) << op << wire;
        };
        row(
            "connect", [](CDeviceLink& l) { l.Connect(); }, Wire({"V", ""}));
        const struct {
            SensorKind kind;
            const char* on;
            const char* off;
        } streams[] = {
            {SensorKind::LiquidFlow, "DFON", "DFOFF"},   {SensorKind::Pressure, "DPON", "DPOFF"},
            {SensorKind::ThermConduct, "DCON", "DCOFF"}, {SensorKind::Analog1, "DA1ON", "DA1OFF"},
            {SensorKind::Analog2, "DA2ON", "DA2OFF"},    {SensorKind::Analog3, "DA3ON", "DA3OFF"},
            {SensorKind::GasFlow, "DGON", "DGOFF"}};
        for (const auto& s : streams) {
            // The lambda captures this copy. The rows run after this function has returned, when a
            // reference into the local table would dangle.
            const SensorKind kind = s.kind;
            QTest::newRow(s.on) << LinkOp([kind](CDeviceLink& l) { l.StreamOn(kind); })
                                << Wire({s.on});
            QTest::newRow(s.off) << LinkOp([kind](CDeviceLink& l) { l.StreamOff(kind); })
                                 << Wire({s.off});
        }
        row(
            "valve 1 open", [](CDeviceLink& l) { l.OpenValve(1); }, Wire({"V1ON"}));
        row(
            "valve 1 close", [](CDeviceLink& l) { l.CloseValve(1); }, Wire({"V1OFF"}));
        row(
            "valve 2 open", [](CDeviceLink& l) { l.OpenValve(2); }, Wire({"V2ON"}));
        row(
            "valve 2 close", [](CDeviceLink& l) { l.CloseValve(2); }, Wire({"V2OFF"}));
        // Channels count from 0 in the calls and from 1 on the wire, so index 0 becomes P1. No
        // driver has been reported in these rows, and the -5 goes out as given.
        row(
            "amplitude", [](CDeviceLink& l) { l.SetAmplitude(0, -5); }, Wire({"P1V-5"}));
        row(
            "switch on sends the group's frequency, then the amplitude",
            [](CDeviceLink& l) { l.SwitchOn(2, 250, 100); }, Wire({"F0=100", "P3V250"}));
        // Without a frequency no F line is sent, only the amplitude: index 5 with 180 gives
        // P6V180.
        row(
            "switch on of a group the board has",
            [](CDeviceLink& l) { l.SwitchOn(5, 180, std::nullopt); }, Wire({"P6V180"}));
        row(
            "channel off", [](CDeviceLink& l) { l.ChannelOff(5); }, Wire({"P6OFF"}));
        // No stream is on here, so Disconnect has only the pumps to switch off.
        // disconnectSwitchesOffInOrder covers the case with running streams.
        row(
            "all pumps off", [](CDeviceLink& l) { l.Disconnect(); }, Wire({"POFF"}));
        row(
            "frequency group 0", [](CDeviceLink& l) { l.SetFrequency(0, 120); }, Wire({"F0=120"}));
        row(
            "frequency group 2", [](CDeviceLink& l) { l.SetFrequency(2, -3); }, Wire({"F2=-3"}));
        row(
            "fluid", [](CDeviceLink& l) { l.SetFluid(1); }, Wire({"L1"}));
        row(
            "shape group 0", [](CDeviceLink& l) { l.SetShape(0, 3); }, Wire({"CS0=3"}));
        row(
            "shape group 1", [](CDeviceLink& l) { l.SetShape(1, 2); }, Wire({"CS1=2"}));
        row(
            "regulation none", [](CDeviceLink& l) { l.SelectRegulation(0); }, Wire({"RSNONE"}));
        row(
            "regulation low direct", [](CDeviceLink& l) { l.SelectRegulation(1); }, Wire({"RSLF"}));
        row(
            "regulation high direct", [](CDeviceLink& l) { l.SelectRegulation(2); },
            Wire({"RSHF"}));
        row(
            "regulation indirect", [](CDeviceLink& l) { l.SelectRegulation(3); }, Wire({"RSID"}));
        row(
            "regulation volume", [](CDeviceLink& l) { l.SelectRegulation(4); }, Wire({"RSVD"}));
        row(
            "regulation start", [](CDeviceLink& l) { l.StartRegulation(); }, Wire({"RR"}));
        row(
            "regulation stop", [](CDeviceLink& l) { l.StopRegulation(); }, Wire({"RP"}));
        row(
            "regulation target", [](CDeviceLink& l) { l.SetRegulationTarget(1500); },
            Wire({"RT1500"}));
        row(
            "negative target", [](CDeviceLink& l) { l.SetRegulationTarget(-250); },
            Wire({"RT-250"}));
        row(
            "led", [](CDeviceLink& l) { l.ToggleLed(); }, Wire({"LEDTOGGLE"}));
    }
    void commandBytes() {
        QFETCH(LinkOp, op);
        QFETCH(QByteArray, wire);
        op(*m_link);
        // This wait ends when the expected bytes are in; the exact comparison after the pause is
        // what catches surplus ones.
        QVERIFY(m_peer->WaitForReceived(wire, 5000));
        QTest::qWait(20);  // nothing more may follow
        QCOMPARE(m_peer->Received(), wire);
    }

    void plainCommandLeavesTheAnswerForThePoll() {
        // The value line comes ahead of the OK, so the poll has to sort both out of one answer:
        // 2.5 goes to pressure and the OK to replyStatus. Nobody awaited the command, so the
        // status stays there to be read.
        m_peer->SetResponder([](const QByteArray&) { return QByteArray("p=2.5\r\nOK\r\n"); });
        m_link->SetFluid(0);
        QVERIFY(m_peer->WaitForReceived(Wire({"L0"}), 5000));
        QTRY_VERIFY_WITH_TIMEOUT((m_link->PollReplies(), m_link->pressure == 2.5), 5000);
        QCOMPARE(m_link->replyStatus, ReplyStatus::Ok);
    }

    void staleAnswerNeverAcknowledgesALaterCommand() {
        // An OK that waits on the line (the answer to a drained command, say)
        // does not count for the next acknowledged command.
        m_peer->SetResponder(
            [](const QByteArray& c) { return c == "DA1ON" ? QByteArray("OK\r\n") : QByteArray(); });
        // An analog stream is switched on without waiting for the board: the result is None and
        // the flag is set regardless. The OK sent for DA1ON is thus left over.
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Analog1)), ReplyStatus::None);
        QVERIFY(m_link->IsStreamOn(SensorKind::Analog1));
        QVERIFY(m_link->WaitIdle());
        // The responder says nothing to DPON, so the only OK around is the one for DA1ON. If it
        // were counted here, the status would be Ok and the flag would be set.
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Pressure)), ReplyStatus::None);
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        QVERIFY(m_peer->WaitForReceived(Wire({"DA1ON", "DPON"}), 5000));
    }

    // Only an OK sets the stream's flag. A refusal, an error line with its own status and silence
    // all leave it off.
    void acknowledgedStreamOn_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<ReplyStatus>("status");
        QTest::addColumn<bool>("on");
        QTest::newRow("ok") << QByteArray("OK\r\n") << ReplyStatus::Ok << true;
        QTest::newRow("fail") << QByteArray("FAIL\r\n") << ReplyStatus::Fail << false;
        QTest::newRow("error") << QByteArray("ERROR: Flowsensor missing\r\n")
                               << ReplyStatus::FlowsensorMissing << false;
        QTest::newRow("no answer") << QByteArray() << ReplyStatus::None << false;
    }
    void acknowledgedStreamOn() {
        QFETCH(QByteArray, answer);
        QFETCH(ReplyStatus, status);
        QFETCH(bool, on);
        m_peer->SetResponder([answer](const QByteArray&) { return answer; });
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Pressure)), status);
        QCOMPARE(m_link->IsStreamOn(SensorKind::Pressure), on);
        QVERIFY(m_link->WaitIdle());
        QCOMPARE(m_link->replyStatus, ReplyStatus::None);  // taken
        if (status == ReplyStatus::None) {
            // The link's thread waits its bound, then gives up.
            QVERIFY2(timer.elapsed() >= 150, qPrintable(QString::number(timer.elapsed())));
            // The upper limit is generous, to allow for a busy machine; it only shows that the
            // wait ends by itself.
            QVERIFY(timer.elapsed() < 3000);
        }
    }

    void acknowledgedStreamOffClearsTheFlagWithoutAnswer() {
        QCOMPARE(Await(m_link->StreamOn(SensorKind::LiquidFlow)), ReplyStatus::Ok);
        m_peer->SetResponder([](const QByteArray&) { return QByteArray(); });
        // The result is not awaited: the flag must already be down when the call returns, whatever
        // the board does later.
        m_link->StreamOff(SensorKind::LiquidFlow);
        QVERIFY(!m_link->IsStreamOn(SensorKind::LiquidFlow));
    }

    void waitedSelectionOutlastsTheAcknowledgeWindow() {
        // The answer comes later than ten polls would wait.
        m_peer->SetResponder([](const QByteArray& c) {
            if (c == "RSID") {
                // 400 ms is well past the wait of an acknowledged stream command, so an Ok here
                // shows that a selection is given more time. The check for 350 ms below leaves 50
                // ms for timer slack.
                QThread::msleep(400);
                return QByteArray("OK\r\n");
            }
            return QByteArray();
        });
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Await(m_link->SelectRegulation(kFlowControlIndirect)), ReplyStatus::Ok);
        QVERIFY(timer.elapsed() >= 350);
        QVERIFY(m_link->StartRegulation());
        QVERIFY(m_link->StopRegulation());
        QVERIFY(m_link->StartRegulation());
        // The responder gives RSNONE no answer, yet the result is Ok: turning regulation off does
        // not depend on the board's reply.
        QCOMPARE(Await(m_link->SelectRegulation(kFlowControlNone)), ReplyStatus::Ok);
        QVERIFY(m_peer->WaitForReceived(Wire({"RSID", "RR", "RP", "RR", "RSNONE"}), 5000));
    }

    void refusedSelectionKeepsTheMode() {
        m_peer->SetResponder(
            [](const QByteArray&) { return QByteArray("ERROR: kv-Tovan missing\r\n"); });
        QCOMPARE(Await(m_link->SelectRegulation(kFlowControlHighDirect)),
                 ReplyStatus::TovanMissing);
        // The refusal is decided from the requested mode and the status together;
        // unansweredSelectionEndsAtItsBound shows the opposite outcome for None.
        QVERIFY(RegulationRefused(kFlowControlHighDirect, ReplyStatus::TovanMissing));
    }

    void unansweredSelectionEndsAtItsBound() {
        m_peer->SetResponder([](const QByteArray&) { return QByteArray(); });
        QElapsedTimer timer;
        timer.start();
        // The 20000 ms given to Await leave room for the link's own bound to end the wait, which
        // the two timer checks then measure.
        QCOMPARE(Await(m_link->SelectRegulation(kFlowControlHighDirect), 20000), ReplyStatus::None);
        QVERIFY(timer.elapsed() >= CDeviceLink::kSelectRegulationTimeoutMs - 100);
        QVERIFY(timer.elapsed() < CDeviceLink::kSelectRegulationTimeoutMs + 5000);
        // Unanswered counts as taken, as the Regulation page takes it.
        QVERIFY(!RegulationRefused(kFlowControlHighDirect, ReplyStatus::None));
    }

    // --- Connection ---

    void connectIdentifiesTheBoard() {
        QVERIFY(Await(m_link->Connect()));
        QCOMPARE(m_link->firmwareDate, 20230317);
        QVERIFY(m_link->IsDriverInstalled(kDriverAltis4));
        QVERIFY(m_link->IsDriverInstalled(kDriverAltis));
        QVERIFY(m_link->IsDriverInstalled(kDriverTovan));
        QVERIFY(!m_link->IsDriverInstalled(kDriverSalva));
        // By the time Connect has finished, the answer about the drivers must have been taken in
        // as well, so the checks above need no poll.
        QVERIFY(!m_link->driverReportPending);
        QVERIFY(m_link->IsPortOpen());
        QCOMPARE(m_link->portName, QString("PTY1"));
        QVERIFY(m_notifier.texts.isEmpty());
    }

    void connectWithoutNameShowsNothing() {
        m_link->portName.clear();
        QVERIFY(!Await(m_link->Connect()));
        QVERIFY(m_notifier.texts.isEmpty());
        // An empty name ends the attempt before the port is touched: no message, and no V on the
        // wire.
        QVERIFY(m_peer->Received().isEmpty());
    }

    void connectToMissingPort() {
        m_link->portName = "NOPE7";
        m_link->lastPortName = "PTY1";
        QVERIFY(!Await(m_link->Connect()));
        QCOMPARE(m_notifier.texts,
                 QStringList{"Unable to open connection to\nNOPE7\nUnable to open serial port"});
        QVERIFY(m_link->portName.isEmpty());
        // The port never opened, so the name of the last port that did is kept. NOPE7 is dropped
        // from portName and does not replace it.
        QCOMPARE(m_link->lastPortName, QString("PTY1"));
    }

    void connectToSilentDevice() {
        m_peer->SetResponder([](const QByteArray&) { return QByteArray(); });
        m_link->lastPortName = "OTHER";
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!Await(m_link->Connect()));
        QVERIFY(timer.elapsed() >= 150);
        QCOMPARE(m_notifier.texts, QStringList{"Pulsaverde on PTY1 not responding\nWrong Port?"});
        QVERIFY(m_link->portName.isEmpty());
        // Here the port did open and only the board was silent, so PTY1 replaces OTHER. This is
        // the difference from connectToMissingPort.
        QCOMPARE(m_link->lastPortName, QString("PTY1"));
        QVERIFY(!m_link->IsPortOpen());
        QCOMPARE(m_link->firmwareDate, 0);
    }

    void boardIgnoringTheDriverQueryStillConnects() {
        m_peer->SetResponder([](const QByteArray& c) {
            // Only the version query is answered; the digits after "v1." become firmwareDate, here
            // 20240229.
            return c == "V" ? QByteArray("Pulsaverde v1.20240229\r\n") : QByteArray();
        });
        QElapsedTimer timer;
        timer.start();
        QVERIFY(Await(m_link->Connect()));
        // The elapsed time shows that Connect waited for the driver report before it went on
        // without one.
        QVERIFY(timer.elapsed() >= 150);
        QCOMPARE(m_link->firmwareDate, 20240229);
        // Walks the driver constants from kDriverAltis4 up to kDriverTovan; none may count as
        // installed when the board did not report it.
        for (int driver = kDriverAltis4; driver <= kDriverTovan; ++driver) {
            QVERIFY(!m_link->IsDriverInstalled(driver));
        }
        QVERIFY(m_notifier.texts.isEmpty());
    }

    void disconnectSwitchesOffInOrder() {
        QVERIFY(Await(m_link->Connect()));
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Pressure)), ReplyStatus::Ok);
        m_link->StreamOn(SensorKind::Analog1);
        QVERIFY(m_link->SwitchOn(0, 250, 100));
        m_link->ChannelOff(0);
        QVERIFY(m_link->SwitchOn(4, 250, 100));
        // DPOFF goes unanswered: the link waits its ten polls before going on.
        m_peer->SetResponder([](const QByteArray&) { return QByteArray(); });
        // P5V250 is the last command of the preparation. Once it has arrived, clearing the record
        // leaves only what Disconnect sends.
        QVERIFY(m_peer->WaitForReceived(Wire({"P5V250"}), 5000));
        m_peer->ClearReceived();
        QElapsedTimer timer;
        timer.start();
        auto done = m_link->Disconnect();
        QVERIFY(timer.elapsed() < 50);  // the window does not wait for the board
        Await(done);
        // The delay comes from DPOFF, whose answer is awaited.
        QVERIFY(timer.elapsed() >= 150);
        m_link->PollReplies();
        const QByteArray wire = Wire({"DPOFF", "DA1OFF", "POFF"});
        QVERIFY(m_peer->WaitForReceived(wire, 5000));
        // Streams go off before the pumps. Channel 5 is still on, but it gets no P5OFF of its own,
        // since POFF covers all the pumps.
        QCOMPARE(m_peer->Received(), wire);
        QVERIFY(!m_link->IsPortOpen());
        QVERIFY(m_link->portName.isEmpty());
        QCOMPARE(m_link->lastPortName, QString("PTY1"));
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        QVERIFY(!m_link->IsStreamOn(SensorKind::Analog1));
        QCOMPARE(m_link->firmwareDate, 20230317);  // kept for the Info dialog
    }

    void portIsOpenedExclusively() {
        QVERIFY(Await(m_link->Connect()));
        CDeviceLink second;
        CRecordingNotifier notifier;
        second.SetNotifier(&notifier);
        second.portName = "PTY1";
        QVERIFY(!Await(second.Connect()));
        QCOMPARE(second.LastOpenError(), ISerialPort::OpenError::Busy);
        m_link->ClosePort();
        // The port is closed on the link's thread. Without this wait the second link could still
        // find it busy.
        QVERIFY(m_link->WaitIdle());
        // The failed attempt emptied portName, so the name has to be given again.
        second.portName = "PTY1";
        QVERIFY(Await(second.Connect()));
    }

    // --- Faults ---

    void unplugClosesThePortOnce() {
        QVERIFY(Await(m_link->Connect()));
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        // A reading is stored before the unplug, so that the end of the test can show it survives
        // the loss.
        QVERIFY(m_peer->Write("p=1.25\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT((m_link->PollReplies(), m_link->pressure == 1.25), 5000);
        m_peer->Unplug();
        // The link's thread notices by itself; nobody has to poll.
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 3000);
        // A command and a poll after the loss must neither reopen the port nor report the loss
        // again.
        m_link->ToggleLed();
        m_link->PollReplies();
        QVERIFY(m_link->WaitIdle());
        // Delivers signals still in the queue, so that a second portLost would be counted below.
        QCoreApplication::processEvents();
        QVERIFY(!m_link->IsPortOpen());
        QVERIFY(!m_link->IsConnected());
        QVERIFY(m_link->portName.isEmpty());
        QCOMPARE(m_link->lastPortName, QString("PTY1"));
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.at(0).at(0).toString(), QString("PTY1"));
        QCOMPARE(m_link->pressure, 1.25);  // values keep their last reading
    }

    void floodNeitherBlocksNorStarvesCommands() {
        QVERIFY(Await(m_link->Connect()));
        m_peer->StartFlood();
        // Makes sure the flood is well under way before the command is tried, or the test would
        // prove nothing.
        QVERIFY(m_peer->WaitForFlooded(16384, 5000));
        m_peer->ClearReceived();
        QElapsedTimer timer;
        timer.start();
        m_link->ToggleLed();
        // The call only hands the command over, so it returns at once even while the link's thread
        // is busy reading.
        QVERIFY(timer.elapsed() < 50);
        QVERIFY(m_peer->WaitForReceived(Wire({"LEDTOGGLE"}), 5000));
        // The poll comes first so that the count is current. The next wait then asks for more than
        // 16384 further bytes, which shows that reading went on after the command was written.
        const auto before = (m_link->PollReplies(), m_link->Snapshot().bytesRead);
        QTRY_VERIFY_WITH_TIMEOUT(
            (m_link->PollReplies(), m_link->Snapshot().bytesRead > before + 16384), 5000);
        m_peer->StopFlood();
        QVERIFY(m_link->IsPortOpen());
    }

    // Every value is kept with its own arrival, however the reads fall.
    void everyValueArrivesWithItsTime() {
        QVERIFY(Await(m_link->Connect()));
        // Throws away samples left from connecting, so that the count of four below is exact.
        m_link->TakeSamples();
        // The pauses vary how lines fall into reads: the first two come 5 ms apart and may be read
        // together, while the last two share one write. A separate thread writes, so the test can
        // collect samples meanwhile.
        std::thread writer([this] {
            m_peer->Write("p=1\r\n");
            QThread::msleep(5);
            m_peer->Write("p=2\r\n");
            QThread::msleep(60);
            m_peer->Write("p=3\r\nV=4\r\n");
        });
        std::vector<LinkSample> samples;
        QElapsedTimer timer;
        timer.start();
        // The time limit turns a missing sample into a failed size check instead of an endless
        // loop.
        while (samples.size() < 4 && timer.elapsed() < 5000) {
            QTest::qWait(10);
            for (const LinkSample& s : m_link->TakeSamples())
                samples.push_back(s);
        }
        // Join before the first check: a failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable ends the program.
        writer.join();
        QCOMPARE(samples.size(), std::size_t(4));
        // The samples hold a thousand times the number on the wire: p=1 gives 1000 and V=4 gives
        // 4000.
        const double values[] = {1000, 2000, 3000, 4000};  // mbar and ul/min
        const SensorKind kinds[] = {SensorKind::Pressure, SensorKind::Pressure,
                                    SensorKind::Pressure, SensorKind::LiquidFlow};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(samples[i].kind, kinds[i]);
            QCOMPARE(samples[i].value, values[i]);
        }
        // Equal times are allowed, since both lines may come out of the same read.
        QVERIFY(samples[1].monotonicNs >= samples[0].monotonicNs);
        // The first and third lines are written at least 65 ms apart (5 + 60). Asking for 40 ms
        // leaves 25 ms for a late first read, yet still fails if both samples were stamped when
        // they were taken out together.
        QVERIFY(samples[2].monotonicNs - samples[0].monotonicNs >= 40'000'000);
    }

private:
    // Members are destroyed in reverse order, so the directory and the notifier outlive the peer
    // and the link that use them.
    QTemporaryDir m_runtime;
    CRecordingNotifier m_notifier;
    std::unique_ptr<CPtyPeer> m_peer;
    std::unique_ptr<CDeviceLink> m_link;
};

QTEST_GUILESS_MAIN(TestDeviceLinkWire)
#include "tst_devicelink_wire.moc"
