/*
 * Tests the device link against a fake serial port. A script shared with the fake decides whether
 * opening, reading and writing succeed, and records the names opened and the bytes written. Each
 * test gets a fresh script and link, usually chooses a port by setting portName, calls the link
 * and then compares the script, the link's state and its signals. The script can be changed in the
 * middle of a test, which is how a port fails after it was opened. An empty record proves that the
 * link never touched the port.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include "DeviceLink.h"
#include "FakeSerialPort.h"

namespace {

// Keeps the error texts in a list, so a test can check both the wording and how many were shown.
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
        // Set before the first link is built. encodeName turns the path into the bytes the file
        // system uses.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules("pulsaverde.serial.debug=false");
    }
    // Runs before each test function, so no script setting or message carries over from the one
    // before.
    void init() {
        m_script = FakePortScript{};
        // The fake holds the address of m_script. Assigning a new value to the member resets the
        // script without moving it.
        m_link = std::make_unique<CDeviceLink>(std::make_unique<CFakeSerialPort>(&m_script));
        m_link->SetNotifier(&m_notifier);
        m_notifier.texts.clear();
    }
    // Destroys the link after each test, failed ones included, while the script it points to still
    // exists.
    void cleanup() { m_link.reset(); }

    void sendWithoutPortDoesNothing() {
        QVERIFY(!m_link->Send("V\r\n"));
        QVERIFY(m_script.opened.isEmpty());
        QVERIFY(m_script.written.isEmpty());
    }

    void commandGoesOutWithOneZeroByte() {
        m_link->portName = "COM4";
        // Nothing has called OpenPort: Send opens the chosen port by itself.
        QVERIFY(m_link->Send("V\r\n"));
        // The length is given because the array would otherwise end at the zero: V, CR, LF and 0
        // make four bytes.
        QCOMPARE(m_script.written, QByteArray("V\r\n\0", 4));
        // Cut at 128 characters, then the zero byte.
        m_script.written.clear();
        // 200 characters go in and 129 bytes come out, 128 letters and the zero.
        m_link->WriteText(QString(200, u'A'));
        QCOMPARE(m_script.written, QByteArray(128, 'A') + QByteArray(1, '\0'));
    }

    void failedWriteClosesThePortOnce() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        QVERIFY(m_link->OpenPort());
        // The port opens normally and only then starts to fail, as with a device pulled in use.
        m_script.failWrites = true;
        m_link->Send("POFF\r\n");
        QVERIFY(!m_link->IsPortOpen());
        // A loss empties portName and keeps the name in lastPortName. The empty name is what keeps
        // the later commands from opening the port again.
        QVERIFY(m_link->portName.isEmpty());
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.at(0).at(0).toString(), QString("COM4"));

        // Later commands stay silent until a port is chosen again.
        const int opens = m_script.opened.size();
        QVERIFY(!m_link->Send("POFF\r\n"));
        m_link->ToggleLed();
        QCOMPARE(m_script.opened.size(), opens);
        QCOMPARE(lost.count(), 1);
    }

    void failedReadKeepsWhatCameBefore() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        // The read hands over one complete reply and fails only when nothing is left, so the value
        // must be parsed before the loss is handled.
        m_script.reads = {QByteArray("p=1.5\r\n")};
        m_script.failWhenDrained = true;
        m_link->PollReplies();
        QCOMPARE(m_link->pressure, 1.5);
        QVERIFY(!m_link->IsPortOpen());
        QVERIFY(m_link->portName.isEmpty());
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QCOMPARE(lost.count(), 1);
    }

    void deliberateCloseIsNoLoss() {
        m_link->portName = "COM4";
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        QVERIFY(m_link->OpenPort());
        m_link->ClosePort();
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QVERIFY(m_link->portName.isEmpty());
        // A second close changes neither name.
        m_link->portName = "COM5";
        // The port is closed already, so this call must leave the names alone. Moving them again
        // would replace COM4 with COM5, a port that was never opened.
        m_link->ClosePort();
        QCOMPARE(m_link->portName, QString("COM5"));
        QCOMPARE(m_link->lastPortName, QString("COM4"));
        QCOMPARE(lost.count(), 0);
    }

    void zeroByteEndsAChunksText() {
        m_link->portName = "COM4";
        QVERIFY(m_link->OpenPort());
        // Two chunks: the zero cuts cd from the first, but the second is still read, which gives
        // ab and ef.
        m_script.reads = {QByteArray("ab\0cd", 5), QByteArray("ef")};
        // The old content shows that ReadText replaces the string and does not append to it.
        QString out = "old";
        m_link->ReadText(out);
        QCOMPARE(out, QString("abef"));
    }

    void readTextIsBoundedForABoardThatNeverPauses() {
        m_link->portName = "COM4";
        QVERIFY(m_link->OpenPort());
        // The fake now always has more to read, so waiting for a pause would never end. Only the
        // limits on bytes and time stop the read.
        m_script.endless = true;
        QElapsedTimer timer;
        timer.start();
        QString out;
        m_link->ReadText(out);
        QVERIFY(!out.isEmpty());
        QVERIFY(out.size() <= CDeviceLink::kReadTextMaxBytes);
        QVERIFY(timer.elapsed() < 5000);
        // Polling the flood keeps the receive buffer bounded.
        for (int i = 0; i < 5; ++i) {
            m_link->PollReplies();
        }
        // Exactly the maximum: the flood fills the buffer and the excess is dropped, without
        // emptying the buffer or closing the port.
        QCOMPARE(m_link->rxBuffer.size(), kMaxRxBuffer);
        QVERIFY(m_link->IsPortOpen());
    }

    void tooLongNameIsNeverOpened() {
        const QString name(16, u'A');
        m_link->portName = name;
        QVERIFY(!m_link->OpenPort());
        QVERIFY(!m_link->Connect());
        QVERIFY(m_script.opened.isEmpty());
        // Two calls failed but there is one message: Connect reports the failure, OpenPort only
        // returns false.
        QCOMPARE(m_notifier.texts, QStringList{"Unable to open connection to\n" + name +
                                               "\nUnable to open serial port"});
        QVERIFY(m_link->portName.isEmpty());
        // A port that was never open does not become the last port.
        QVERIFY(m_link->lastPortName.isEmpty());
    }

    void openFailureMessage_data() {
        QTest::addColumn<ISerialPort::OpenError>("error");
        QTest::addColumn<bool>("rightsHint");
        QTest::newRow("not found") << ISerialPort::OpenError::NotFound << false;
        QTest::newRow("busy") << ISerialPort::OpenError::Busy << false;
#ifdef Q_OS_LINUX
        // The hint about the dialout group applies to Linux, so this row exists only there.
        QTest::newRow("no rights") << ISerialPort::OpenError::Permission << true;
#endif
    }
    void openFailureMessage() {
        QFETCH(ISerialPort::OpenError, error);
        QFETCH(bool, rightsHint);
        m_script.openSucceeds = false;
        m_script.openError = error;
        m_link->portName = "ttyUSB0";
        QVERIFY(!m_link->Connect());
        QString expected = "Unable to open connection to\nttyUSB0\nUnable to open serial port";
        if (rightsHint) {
            expected +=
                "\nYou have no rights to use this port: add your user to the dialout group "
                "(sudo usermod -aG dialout $USER) and log in again.";
        }
        QCOMPARE(m_notifier.texts, QStringList{expected});
        // The fake records the attempt even though it failed. A count of one shows that Connect
        // does not try again.
        QCOMPARE(m_script.opened.size(), 1);
        QVERIFY(m_link->portName.isEmpty());
    }

    // The link keeps its own picture of the outputs, which follows the calls even when nothing can
    // be sent. Outputs that need an answer from the board are the exception.
    void withoutPortTheStateStillChanges() {
        QSignalSpy lost(m_link.get(), &CDeviceLink::portLost);
        m_link->SetAmplitude(1, 180);
        QCOMPARE(m_link->amplitude[1], 180);
        m_link->SetFrequency(2, 130);
        QCOMPARE(m_link->frequency[2], 130);
        QVERIFY(m_link->ToggleChannel(3));
        QVERIFY(m_link->IsChannelOn(3));
        m_link->ChannelOff(3);
        QVERIFY(!m_link->IsChannelOn(3));
        // None means that no answer came. An analog stream expects none, so it counts as on all
        // the same.
        QCOMPARE(m_link->StreamOn(SensorKind::Analog2), ReplyStatus::None);
        QVERIFY(m_link->IsStreamOn(SensorKind::Analog2));
        m_link->StreamOff(SensorKind::Analog2);
        QVERIFY(!m_link->IsStreamOn(SensorKind::Analog2));
        // An acknowledged output gets no answer and stays off.
        QCOMPARE(m_link->StreamOn(SensorKind::Pressure), ReplyStatus::None);
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        // No answer can come without a port: the selection is refused at once.
        m_link->channelOn[5] = true;
        QElapsedTimer timer;
        timer.start();
        // Channel 5 was on, and the refused selection still leaves it off with no regulation mode.
        // The time shows that the link did not sit out its timeout.
        QCOMPARE(m_link->SelectRegulation(kFlowControlHighDirect), ReplyStatus::None);
        QVERIFY(timer.elapsed() < CDeviceLink::kSelectRegulationTimeoutMs);
        QVERIFY(!m_link->IsChannelOn(5));
        QCOMPARE(m_link->regulationMode, int(kFlowControlNone));

        QVERIFY(m_script.opened.isEmpty());
        QVERIFY(m_script.written.isEmpty());
        QCOMPARE(lost.count(), 0);
    }

    void disconnectWithoutPortSendsNothing() {
        // The state is set directly because StreamOn would leave the pressure stream off without
        // an answer.
        m_link->streamOn[static_cast<int>(SensorKind::Pressure)] = true;
        m_link->streamOn[static_cast<int>(SensorKind::Analog1)] = true;
        m_link->channelOn[0] = m_link->channelOn[5] = true;
        m_link->driverReportPending = true;
        m_link->Disconnect();
        QVERIFY(m_script.opened.isEmpty());
        QVERIFY(m_script.written.isEmpty());
        QVERIFY(!m_link->IsStreamOn(SensorKind::Pressure));
        QVERIFY(!m_link->IsStreamOn(SensorKind::Analog1));
        for (int ch = 0; ch < kChannelCount; ++ch) {
            QVERIFY(!m_link->IsChannelOn(ch));
        }
        QVERIFY(!m_link->driverReportPending);
    }

    void outOfRangeArgumentsAreIgnored() {
        // A port is chosen on purpose. Without one nothing would be written anyway, and the empty
        // record would prove nothing about the range checks.
        m_link->portName = "COM4";
        m_link->SetAmplitude(6, 10);
        m_link->SetAmplitude(-1, 10);
        QVERIFY(!m_link->ToggleChannel(6));
        m_link->ChannelOff(-1);
        m_link->SetFrequency(3, 10);
        m_link->SetShape(2, 1);
        m_link->OpenValve(3);
        QCOMPARE(m_link->SelectRegulation(5), ReplyStatus::None);
        QCOMPARE(m_link->StreamOn(SensorKind::None), ReplyStatus::None);
        QVERIFY(m_script.written.isEmpty());
        // Asking about a channel past the last, 5, gives false and does not read beyond the array.
        QVERIFY(!m_link->IsChannelOn(6));
    }

private:
    QTemporaryDir m_runtime;
    FakePortScript m_script;
    CRecordingNotifier m_notifier;
    // Declared last and so destroyed first, before the script and the notifier that it points to.
    std::unique_ptr<CDeviceLink> m_link;
};

// The link and its fake need no display, so a QCoreApplication will do.
QTEST_GUILESS_MAIN(TestDeviceLinkFake)
#include "tst_devicelink_fake.moc"
