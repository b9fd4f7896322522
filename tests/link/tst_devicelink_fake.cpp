/*
 * Runs CDeviceLink against a scripted port to see what it does on failures, refusals and full
 * queues. Each test gets a new script and link: it calls the link, whose own thread then works
 * through the queue against the fake, and compares the recorded opens and bytes with exact
 * expectations. WaitIdle lets that thread catch up, while signals such as portLost need the test's
 * event loop to run. The script is shared by both threads, so tests change it under its mutex.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include "link/DeviceLink.h"
#include "link/FakeSerialPort.h"
#include "link/LinkAwait.h"

namespace {

// Collects the error texts in a list, so that a test can compare both their wording and their
// number.
struct CRecordingNotifier : IConnectNotifier {
    QStringList texts;
    void ShowConnectError(const QString& text) override { texts.append(text); }
};

}  // namespace

// What the link does without a device behind it: failures, refusals, bounds.
class TestDeviceLinkFake : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        // Anything placed in the runtime directory goes to a temporary folder and stays out of the
        // user's session.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules("pulsaverde.serial.debug=false");
    }
    void init() {
        // The script comes first, because the fake port keeps a bare pointer to it.
        m_script = std::make_unique<FakePortScript>();
        m_link = std::make_unique<CDeviceLink>(std::make_unique<CFakeSerialPort>(m_script.get()));
        m_link->SetNotifier(&m_notifier);
        // The notifier is shared by all tests, so texts from the previous one are removed.
        m_notifier.texts.clear();
    }
    void cleanup() {
        // While holdWrites is set, the fake's Write keeps looping on the link's thread. The link
        // is then destroyed before the script its port points to.
        Locked([](FakePortScript& s) { s.holdWrites = false; });  // so a failed test ends
        m_link.reset();
        m_script.reset();
    }

    void sendWithoutPortDoesNothing() {
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        QVERIFY(Script().opened.isEmpty());
        QVERIFY(Script().written.isEmpty());
    }

    void commandGoesOutWithOneZeroByte() {
        m_link->portName = "COM4";
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        // The length is given because the literal contains a zero byte: three characters and the
        // zero make 4.
        QCOMPARE(Script().written, QByteArray("V\r\n\0", 4));
        // Cut at 128 characters, then the zero byte.
        Script().written.clear();
        // This text has no CR LF, and none is added: 200 characters become 128 plus the zero byte,
        // 129 in all.
        m_link->Send(QString(200, u'A'));
        QVERIFY(m_link->WaitIdle());
        QCOMPARE(Script().written, QByteArray(128, 'A') + QByteArray(1, '\0'));
    }

    void failedWriteClosesThePortOnce() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        QVERIFY(m_link->IsPortOpen());
        // The port is already open here, so it is the write that fails and not the opening.
        Locked([](FakePortScript& s) { s.failWrites = true; });
        m_link->Send("POFF\r\n");
        // Waits with the event loop running, since the loss is reported to the test's thread from
        // there.
        QTRY_COMPARE(lost.count(), 1);
        QVERIFY(!m_link->IsPortOpen());
        QVERIFY(m_link->portName.isEmpty());
        // The loss clears portName but keeps the name in lastPortName, and the signal carries it
        // too.
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QCOMPARE(lost.at(0).at(0).toString(), QString("COM4"));

        // Later commands stay silent until a port is chosen again.
        const int opens = Script().opened.size();
        // With portName empty these calls must neither open the port again nor report a second
        // loss.
        m_link->Send("POFF\r\n");
        m_link->ToggleLed();
        QVERIFY(m_link->WaitIdle());
        QCoreApplication::processEvents();
        QCOMPARE(Script().opened.size(), opens);
        QCOMPARE(lost.count(), 1);
    }

    void commandsQueuedBeforeTheLossNeverReopenThePort() {
        m_link->portName = "COM4";
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        Locked([](FakePortScript& s) { s.failWrites = true; });
        // The GUI has not heard of the loss yet when these are queued.
        m_link->Send("POFF\r\n");
        // No events are processed between these calls, so portName still reads COM4 when they are
        // queued. The first write fails, and the two commands behind it must not open the port
        // again: the count of opens stays at 1.
        m_link->ToggleLed();
        m_link->SetFluid(1);
        QVERIFY(m_link->WaitIdle());
        QCOMPARE(Script().opened.size(), 1);
        QVERIFY(!m_link->IsPortOpen());
    }

    void failedReadKeepsWhatCameBefore() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        Locked([](FakePortScript& s) {
            // One good line, then an error: once the list is used up, the fake's Read returns -1
            // instead of 0.
            s.reads = {QByteArray("p=1.5\r\n")};
            s.failWhenDrained = true;
        });
        m_link->Send("V\r\n");  // opens the port; the thread then reads it
        QTRY_COMPARE(lost.count(), 1);
        // The reply is fetched after the loss has been reported, which shows that closing the port
        // does not discard text already read.
        m_link->PollReplies();
        QCOMPARE(m_link->pressure, 1.5);
        QVERIFY(!m_link->IsPortOpen());
        QVERIFY(m_link->portName.isEmpty());
        QCOMPARE(m_link->lastPortName, QString("COM4"));
    }

    void deliberateCloseIsNoLoss() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        QVERIFY(m_link->IsPortOpen());
        m_link->ClosePort();
        QVERIFY(m_link->WaitIdle());
        QVERIFY(!m_link->IsPortOpen());
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QVERIFY(m_link->portName.isEmpty());
        // Gives a wrongly sent signal the chance to arrive; without this the count of 0 would
        // prove little.
        QCoreApplication::processEvents();
        QCOMPARE(lost.count(), 0);
    }

    void zeroByteEndsAChunksText() {
        m_link->portName = "COM4";
        Locked([](FakePortScript& s) {
            // The zero cuts "junk" off the first chunk, and the rest joins the next one: "p=1."
            // and "5" make p=1.5. The line V=2 then sets the flow.
            s.reads = {QByteArray("p=1.\0junk", 9), QByteArray("5\r\nV=2\r\n")};
        });
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        QTRY_VERIFY(Script().reads.isEmpty());
        // The fake drops the last entry inside Read, before the link has worked on those bytes,
        // hence the second wait.
        QVERIFY(m_link->WaitIdle());
        QCOMPARE(m_link->pressure, 1.5);
        QCOMPARE(m_link->flow, 2.0);
    }

    void floodingBoardNeitherStarvesTheQueueNorGrowsTheBuffer() {
        m_link->portName = "COM4";
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        // From now on each Read fills the whole buffer with 'x' and no line end ever comes.
        Locked([](FakePortScript& s) { s.endless = true; });
        // Commands keep going out in order while the board never pauses.
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 5; ++i) {
            m_link->SetFluid(i % 2);
            QVERIFY(m_link->WaitIdle(5000));
        }
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(m_link->IsPortOpen());
        // The board was really being read meanwhile: more than five times the drain limit came in
        // around the five commands.
        QVERIFY(m_link->Snapshot().bytesRead > 5u * CLinkWorker::kDrainMaxBytes);
        QByteArray expected("V\r\n", 3);
        expected.append('\0');
        // SetFluid gets 0, 1, 0, 1, 0, so the lines are L0, L1, L0, L1, L0.
        for (int i = 0; i < 5; ++i) {
            expected += (i % 2 == 0 ? "L0\r\n" : "L1\r\n");
            expected.append('\0');
        }
        QCOMPARE(Script().written, expected);
    }

    // A board that reads nothing while the queue fills: ordinary commands are
    // refused (and counted) once it is full, switch-offs never; what was
    // taken goes out in order once the board reads again.
    void fullQueueRefusesOrdinaryCommandsButNoSwitchOff() {
        m_link->portName = "COM4";
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        QVERIFY(m_link->HasRoom());
        Locked([](FakePortScript& s) { s.holdWrites = true; });
        m_link->ToggleLed();
        // Once the fake holds this write, the command has left the queue, so the loop below can
        // fill it with exactly kMaxJobs entries.
        QTRY_COMPARE(HeldWrites(), 1);

        for (std::size_t i = 0; i < CLinkWorker::kMaxJobs; ++i) {
            m_link->SetFluid(static_cast<int>(i % 2));
        }
        QVERIFY(!m_link->HasRoom());
        // The last entry that fits is still accepted; dropping begins with the next command.
        QCOMPARE(m_link->TakeDroppedCommands(), 0);
        for (int i = 0; i < 2; ++i) {
            // Each call covers one warning, and Qt Test fails the test if an announced message
            // does not come.
            QTest::ignoreMessage(QtWarningMsg, "link queue full: command dropped");
        }
        m_link->SetFluid(1);
        m_link->OpenValve(1);
        QCOMPARE(m_link->TakeDroppedCommands(), 2);
        // Taking the count also resets it.
        QCOMPARE(m_link->TakeDroppedCommands(), 0);

        // Switch-offs queue behind the backlog; a repeated one is covered by
        // the one already waiting there.
        QVERIFY(m_link->ChannelOff(5));
        QVERIFY(m_link->ChannelOff(5));
        m_link->StopRegulation();
        m_link->AllOff(false, true);
        m_link->AllOff(false, true);
        // Far more switch-offs than the reserve, yet repeats add nothing: P1OFF to P5OFF are
        // queued once, and P6OFF is covered by the one already waiting.
        for (int i = 0; i < 3 * int(CLinkWorker::kSwitchOffReserve); ++i) {
            m_link->ChannelOff(i % kChannelCount);
        }
        QCOMPARE(m_link->TakeDroppedCommands(), 0);
        // Queued while the board is still stuck. Waiting for the future here would not end before
        // its timeout, so the writes are released first.
        QFuture<void> disconnected = m_link->Disconnect();

        Locked([](FakePortScript& s) { s.holdWrites = false; });
        Await(disconnected);
        QVERIFY(m_link->HasRoom());
        QByteArray fluids;
        for (std::size_t i = 0; i < CLinkWorker::kMaxJobs; ++i) {
            fluids += (i % 2 == 0 ? "L0\r\n" : "L1\r\n");
            fluids.append('\0');
        }
        QByteArray offs;
        // In order: P6OFF from the first ChannelOff, RP from StopRegulation, then nine lines from
        // a single AllOff, P1OFF to RP and the two valves. The loop adds P1OFF to P5OFF and the
        // disconnect ends with POFF.
        for (const char* c :
             {"P6OFF", "RP", "P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "P6OFF", "RP", "V1OFF",
              "V2ON", "P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "POFF"}) {
            offs += QByteArray(c) + "\r\n";
            offs.append('\0');
        }
        // The explicit 16 keeps the zero bytes: 4 for V and 12 for LEDTOGGLE, each with CR LF and
        // zero.
        QCOMPARE(Script().written, QByteArray("V\r\n\0LEDTOGGLE\r\n\0", 16) + fluids + offs);
    }

    // A value the full queue dropped was never told: the link says so, so
    // that the core keeps it untold and the next switch-on tells it again.
    void droppedValueIsToldAgain() {
        m_link->portName = "COM4";
        m_link->Send("V\r\n");
        QVERIFY(m_link->WaitIdle());
        Locked([](FakePortScript& s) { s.holdWrites = true; });
        m_link->ToggleLed();
        QTRY_COMPARE(HeldWrites(), 1);
        for (std::size_t i = 0; i < CLinkWorker::kMaxJobs; ++i) {
            m_link->SetFluid(static_cast<int>(i % 2));
        }
        QTest::ignoreMessage(QtWarningMsg, "link queue full: command dropped");
        // The queue is full, so the call returns false; that result tells the caller the value did
        // not go out.
        QVERIFY(!m_link->SetFrequency(0, 120));
        QCOMPARE(m_link->TakeDroppedCommands(), 1);
        Locked([](FakePortScript& s) { s.holdWrites = false; });
        QTRY_VERIFY(m_link->WaitIdle());  // refused while the backlog fills the queue
        // Marks the end of the backlog, so that only what the switch-on sends is examined.
        const qsizetype before = Script().written.size();

        QVERIFY(m_link->SwitchOn(0, 200, 120));
        QVERIFY(m_link->WaitIdle());
        // Splitting at the zero bytes leaves the CR LF on each command, and the text after the
        // last zero gives an empty final part.
        const QList<QByteArray> sent = Script().written.mid(before).split('\0');
        QVERIFY2(sent.size() >= 2, Script().written.mid(before).constData());
        // The frequency has to go out before the amplitude.
        QCOMPARE(sent.at(0), QByteArray("F0=120\r\n"));
        QCOMPARE(sent.at(1), QByteArray("P1V200\r\n"));
    }

    void tooLongNameIsNeverOpened() {
        const QString name(16, u'A');
        m_link->portName = name;
        QVERIFY(!Await(m_link->Connect()));
        // The name is refused before the port is touched, though the user sees the same text as
        // for a failed open.
        QVERIFY(Script().opened.isEmpty());
        QCOMPARE(m_notifier.texts, QStringList{"Unable to open connection to\n" + name +
                                               "\nUnable to open serial port"});
        QVERIFY(m_link->portName.isEmpty());
        // Unlike after a loss, the refused name is not remembered.
        QVERIFY(m_link->lastPortName.isEmpty());
    }

    void openFailureMessage_data() {
        QTest::addColumn<ISerialPort::OpenError>("error");
        QTest::addColumn<bool>("rightsHint");
        QTest::newRow("not found") << ISerialPort::OpenError::NotFound << false;
        QTest::newRow("busy") << ISerialPort::OpenError::Busy << false;
#ifdef Q_OS_LINUX
        // The hint names a Linux group and command, so this row exists on Linux only.
        QTest::newRow("no rights") << ISerialPort::OpenError::Permission << true;
#endif
    }
    void openFailureMessage() {
        QFETCH(ISerialPort::OpenError, error);
        QFETCH(bool, rightsHint);
        Locked([error](FakePortScript& s) {
            s.openSucceeds = false;
            s.openError = error;
        });
        m_link->portName = "ttyUSB0";
        QVERIFY(!Await(m_link->Connect()));
        QString expected = "Unable to open connection to\nttyUSB0\nUnable to open serial port";
        if (rightsHint) {
            expected +=
                "\nYou have no rights to use this port: add your user to the dialout group "
                "(sudo usermod -aG dialout $USER) and log in again.";
        }
        QCOMPARE(m_notifier.texts, QStringList{expected});
        // A failed open is not retried, whatever the reason.
        QCOMPARE(Script().opened.size(), 1);
        QVERIFY(m_link->portName.isEmpty());
        // The reason stays readable after the failure.
        QCOMPARE(m_link->LastOpenError(), error);
    }

    void withoutPortNothingIsWritten() {
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        m_link->SetAmplitude(1, 180);
        m_link->SetFrequency(2, 130);
        m_link->SwitchOn(3, 100, 120);
        m_link->ChannelOff(3);
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Analog2)), ReplyStatus::None);
        // This output counts as on without any answer, so the flag changes even though nothing was
        // sent.
        QVERIFY(m_link->IsStreamOn(SensorKind::Analog2));
        m_link->StreamOff(SensorKind::Analog2);
        QVERIFY(!m_link->IsStreamOn(SensorKind::Analog2));
        // An acknowledged output gets no answer and stays off.
        QCOMPARE(Await(m_link->StreamOn(SensorKind::Pressure)), ReplyStatus::None);
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        // No answer can come without a port: the selection ends at once.
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Await(m_link->SelectRegulation(kFlowControlHighDirect)), ReplyStatus::None);
        QVERIFY(timer.elapsed() < CDeviceLink::kSelectRegulationTimeoutMs);

        // Lets the link's thread finish first, so the empty lists below are not just a matter of
        // timing.
        QVERIFY(m_link->WaitIdle());
        QVERIFY(Script().opened.isEmpty());
        QVERIFY(Script().written.isEmpty());
        QCOMPARE(lost.count(), 0);
    }

    void disconnectWithoutPortSendsNothing() {
        // Without a port no stream was really switched on, so the state is set by hand. Disconnect
        // has to clear it although there is nobody to tell.
        m_link->streamOn[static_cast<int>(SensorKind::Pressure)] = true;
        m_link->streamOn[static_cast<int>(SensorKind::Analog1)] = true;
        m_link->driverReportPending = true;
        Await(m_link->Disconnect());
        QVERIFY(Script().opened.isEmpty());
        QVERIFY(Script().written.isEmpty());
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        QVERIFY(!m_link->IsStreamOn(SensorKind::Analog1));
        QVERIFY(!m_link->driverReportPending);
    }

    void outOfRangeArgumentsAreIgnored() {
        // With a port chosen, a refusal can only be due to the arguments.
        m_link->portName = "COM4";
        QVERIFY(!m_link->SetAmplitude(6, 10));
        QVERIFY(!m_link->SetAmplitude(-1, 10));
        QVERIFY(!m_link->SwitchOn(6, 10, 100));
        QVERIFY(!m_link->SwitchOn(-1, 10, std::nullopt));
        QVERIFY(!m_link->ChannelOff(-1));
        QVERIFY(!m_link->SetFrequency(3, 10));
        QVERIFY(!m_link->SetShape(2, 1));
        // Valves count from 1 and channels from 0, so 0 is refused for a valve while channel 0 is
        // valid.
        QVERIFY(!m_link->OpenValve(3));
        QVERIFY(!m_link->CloseValve(0));
        QCOMPARE(Await(m_link->SelectRegulation(5)), ReplyStatus::None);
        QCOMPARE(Await(m_link->StreamOn(SensorKind::None)), ReplyStatus::None);
        QVERIFY(m_link->WaitIdle());
        QVERIFY(Script().written.isEmpty());
    }

private:
    QTemporaryDir m_runtime;
    // Read only after WaitIdle (the link's thread has served everything); change it with Locked.
    FakePortScript& Script() {
        return *m_script;
    }
    // Holds the mutex that the fake's own calls take, so a change never falls into the middle of a
    // read or write. The mutex is not recursive: the change must not lock it again.
    template <typename F>
    void Locked(F change) {
        QMutexLocker lock(&m_script->mutex);
        change(*m_script);
    }
    // Takes the lock because it is polled while the link's thread is still inside Write.
    int HeldWrites() {
        QMutexLocker lock(&m_script->mutex);
        return m_script->heldWrites;
    }
    std::unique_ptr<FakePortScript> m_script;
    CRecordingNotifier m_notifier;
    // Declared last and so destroyed first, while the notifier and the script it uses still exist.
    std::unique_ptr<CDeviceLink> m_link;
};

// Needs no display, yet provides the application object whose event loop the waits rely on.
QTEST_GUILESS_MAIN(TestDeviceLinkFake)
#include "tst_devicelink_fake.moc"
