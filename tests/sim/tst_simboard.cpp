// The simulated board seen from the wire, with plain POSIX reads and writes on
// its pty, so that nothing of the device link is involved.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "SimBoard.h"
#include "sim/PtyClient.h"

namespace {

template <std::size_t N>
QByteArray Bytes(const char (&s)[N]) {
    return QByteArray(s, N - 1);  // keeps the zero bytes inside
}

// The whole text after the token must be a number written with a point.
bool ReadsAsNumber(const QByteArray& text, double& value) {
    const char* end = text.constData() + text.size();
    const auto res = std::from_chars(text.constData(), end, value);
    return res.ec == std::errc() && res.ptr == end;
}

}  // namespace

class TestSimBoard : public QObject {
    Q_OBJECT

    QTemporaryDir ports_;
    std::unique_ptr<CSimBoard> board_;
    std::unique_ptr<CPtyClient> client_;

    // Starts a board in the private ports folder and opens its link.
    void StartBoard(SimOptions opt = {}) {
        opt.portsDir = ports_.path();
        board_ = std::make_unique<CSimBoard>(opt);
        QVERIFY(board_->Start());
        QCOMPARE(QFileInfo(board_->LinkPath()).symLinkTarget(), board_->SlavePath());
        client_ = std::make_unique<CPtyClient>(board_->LinkPath());
        QVERIFY(client_->IsOpen());
    }

private slots:
    void init() { QVERIFY(ports_.isValid()); }
    void cleanup() {
        client_.reset();
        board_.reset();
    }

    void identificationAndDriverReport_data() {
        QTest::addColumn<int>("date");
        QTest::addColumn<QString>("drivers");
        QTest::addColumn<QByteArray>("driverLine");
        QTest::newRow("default") << 20230317 << "4AT" << QByteArray("Driver: 4 A T");
        QTest::newRow("salva only") << 20241231 << "S" << QByteArray("Driver: S");
        QTest::newRow("none") << 20230317 << "" << QByteArray("Driver:");
    }
    void identificationAndDriverReport() {
        QFETCH(int, date);
        QFETCH(QString, drivers);
        QFETCH(QByteArray, driverLine);
        SimOptions opt;
        opt.firmwareDate = date;
        opt.drivers = drivers;
        StartBoard(opt);
        QVERIFY(client_->Command("V"));
        const auto id = client_->NextLine();
        QVERIFY(id);
        // The date sits at positions 14..21 counted from the token.
        QCOMPARE(id->left(12), QByteArray("Pulsaverde v"));
        QCOMPARE(id->mid(14), QByteArray::number(date));
        QVERIFY(client_->Command(""));
        QCOMPARE(client_->NextLine(), std::optional<QByteArray>(driverLine));

        // As after a flash: the next identification tells the new date.
        board_->SetFirmwareDate(20250101);
        QVERIFY(client_->Command("V"));
        QCOMPARE(client_->NextLine(), std::optional<QByteArray>("Pulsaverde v2.20250101"));
    }

    void streamOnAnswersOkThenSendsValues_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("pressure") << QByteArray("DPON") << QByteArray("p=");
        QTest::newRow("flow") << QByteArray("DFON") << QByteArray("V=");
        QTest::newRow("thermal") << QByteArray("DCON") << QByteArray("TC=");
        QTest::newRow("analog 2") << QByteArray("DA2ON") << QByteArray("A2=");
        QTest::newRow("gas") << QByteArray("DGON") << QByteArray("G=");
    }
    void streamOnAnswersOkThenSendsValues() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, token);
        SimOptions opt;
        opt.streamPeriodMs = 20;
        StartBoard(opt);
        QVERIFY(client_->Command(command));
        QCOMPARE(client_->NextLine(), std::optional<QByteArray>("OK"));
        for (int i = 0; i < 3; ++i) {
            const auto line = client_->NextLine();
            QVERIFY(line);
            QVERIFY2(line->startsWith(token), line->constData());
            double value = -1;
            QVERIFY2(ReadsAsNumber(line->mid(token.size()), value), line->constData());
            QVERIFY(value >= 0);
        }
        // Off: acknowledged, and the values stop.
        const QByteArray off = command.left(command.size() - 2) + "OFF";
        QVERIFY(client_->Command(off));
        QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        client_->ReadFor(100);  // lines already on their way
        QVERIFY(!client_->ReadFor(300).contains(token));
    }

    void regulationSelection_data() {
        QTest::addColumn<QString>("drivers");
        QTest::addColumn<bool>("flowOn");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("type");
        QTest::newRow("high flow, no tovan") << "4AS" << true << false << QByteArray("RSHF")
                                             << QByteArray("ERROR: kv-Tovan missing") << 0;
        QTest::newRow("low flow, no salva") << "4AT" << true << false << QByteArray("RSLF")
                                            << QByteArray("ERROR: kv-Salva missing") << 0;
        QTest::newRow("indirect, no altis") << "4ST" << true << false << QByteArray("RSID")
                                            << QByteArray("ERROR: kv-Altis missing") << 0;
        QTest::newRow("flow stream off") << "4SAT" << false << false << QByteArray("RSVD")
                                         << QByteArray("ERROR: Flowsensor missing") << 0;
        QTest::newRow("volume accepted")
            << "S" << true << false << QByteArray("RSVD") << QByteArray("OK") << 4;
        QTest::newRow("high flow accepted")
            << "T" << true << false << QByteArray("RSHF") << QByteArray("OK") << 2;
        QTest::newRow("fail mode")
            << "4SAT" << false << true << QByteArray("RSID") << QByteArray("FAIL") << 0;
    }
    void regulationSelection() {
        QFETCH(QString, drivers);
        QFETCH(bool, flowOn);
        QFETCH(bool, fail);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        QFETCH(int, type);
        SimOptions opt;
        opt.drivers = drivers;
        opt.failAnswers = fail;
        StartBoard(opt);
        if (flowOn) {
            QVERIFY(client_->Command("DFON"));
            QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        }
        QVERIFY(client_->Command(command));
        QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>(answer));
        QCOMPARE(board_->RegulationType(), type);
    }

    void faultModes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");  // empty: nothing at all may come
        QTest::newRow("silent ignores V") << "silent" << QByteArray("V") << QByteArray();
        QTest::newRow("silent ignores DPON") << "silent" << QByteArray("DPON") << QByteArray();
        QTest::newRow("no driver report") << "noDriverReport" << QByteArray("") << QByteArray();
        QTest::newRow("no driver report, still V")
            << "noDriverReport" << QByteArray("V") << QByteArray("Pulsaverde v2.20230317");
        QTest::newRow("fail") << "failAnswers" << QByteArray("DPON") << QByteArray("FAIL");
        QTest::newRow("error") << "errorAnswers" << QByteArray("DFON")
                               << QByteArray("ERROR: Flowsensor missing");
    }
    void faultModes() {
        QFETCH(QString, mode);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        SimOptions opt;
        opt.silent = mode == QLatin1String("silent");
        opt.noDriverReport = mode == QLatin1String("noDriverReport");
        opt.failAnswers = mode == QLatin1String("failAnswers");
        opt.errorAnswers = mode == QLatin1String("errorAnswers");
        opt.streamPeriodMs = 20;
        StartBoard(opt);
        QVERIFY(client_->Command(command));
        if (answer.isEmpty()) {
            QCOMPARE(client_->ReadFor(500), QByteArray());
        } else {
            QCOMPARE(client_->NextLine(), std::optional<QByteArray>(answer));
            // A refused stream sends no values either.
            QVERIFY(!client_->ReadFor(200).contains('='));
        }
        // The command was heard all the same.
        QVERIFY(board_->WaitForReceived(QString::fromLatin1(command), 2000));
    }

    void answerDelay() {
        SimOptions opt;
        opt.answerDelayMs = 300;
        StartBoard(opt);
        QElapsedTimer t;
        t.start();
        QVERIFY(client_->Command("V"));
        QVERIFY(client_->NextLine());
        QVERIFY(t.elapsed() >= 290);
    }

    void garbageNeverBreaksLines() {
        SimOptions opt;
        opt.garbage = true;
        opt.streamPeriodMs = 5;
        StartBoard(opt);
        QVERIFY(client_->Command("DPON"));
        QVERIFY(client_->NextLine([](const QByteArray& l) { return l.endsWith("OK"); }));
        // Noise only ever comes in front of a line: every line still ends in a value.
        for (int i = 0; i < 100; ++i) {
            const auto line = client_->NextLine();
            QVERIFY(line);
            const qsizetype at = line->indexOf("p=");
            QVERIFY2(at >= 0, line->toHex().constData());
            double value = 0;
            QVERIFY2(ReadsAsNumber(line->mid(at + 2), value), line->toHex().constData());
        }
    }

    void floodHasNoLineEnds() {
        SimOptions opt;
        opt.flood = true;
        StartBoard(opt);
        QVERIFY(client_->Command("V"));
        const QByteArray text = client_->ReadFor(300);
        QVERIFY(text.size() > 1000);
        QVERIFY(!text.contains('\r'));
        QVERIFY(!text.contains('\n'));
    }

    // Bytes per second as seen on the client's end of the pty, counted from the
    // first read so that the board's start does not enter the figure.
    double MeasureRate(int ms) {
        pollfd p{client_->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return 0;
        static char buf[65536];
        if (::read(client_->Fd(), buf, sizeof buf) <= 0)  // the first chunk only starts the clock
            return 0;
        QElapsedTimer t;
        t.start();
        qint64 bytes = 0;
        while (t.elapsed() < ms) {
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(client_->Fd(), buf, sizeof buf);
            if (n <= 0)
                break;
            bytes += n;
        }
        return 1000.0 * static_cast<double>(bytes) / static_cast<double>(t.elapsed());
    }

    void pacing_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("floodRate");
        QTest::addColumn<double>("expected");  // bytes/s
        // A real line is never faster than ten bit times a byte, however much is queued.
        QTest::newRow("flood at 115200 baud") << "flood" << 115200 << 0 << 11520.0;
        QTest::newRow("flood at 9600 baud") << "flood" << 9600 << 0 << 960.0;
        QTest::newRow("stream every 2 ms fills the line") << "stream" << 115200 << 0 << 11520.0;
        QTest::newRow("flood of a native-USB board") << "flood" << 115200 << 200000 << 200000.0;
    }
    void pacing() {
        QFETCH(QString, mode);
        QFETCH(int, baud);
        QFETCH(int, floodRate);
        QFETCH(double, expected);
        SimOptions opt;
        opt.baud = baud;
        opt.floodRate = floodRate;
        opt.flood = mode == QLatin1String("flood");
        opt.streamAll = mode == QLatin1String("stream");
        opt.streamPeriodMs = 2;  // seven sensors every 2 ms want about 32 kB/s
        StartBoard(opt);
        const double rate = MeasureRate(1000);
        // Never above the rate; below it only by what a busy machine may cost.
        QVERIFY2(rate <= expected * 1.05 && rate >= expected * 0.75,
                 qPrintable(QStringLiteral("%1 bytes/s").arg(rate)));
    }

    void streamOfTenMillisecondsKeepsTheLineBusy() {
        // About 64 bytes every 10 ms take 5.5 ms of the line: they come in
        // pieces, not as one burst followed by a quiet line.
        SimOptions opt;
        opt.streamAll = true;
        opt.streamPeriodMs = 10;
        StartBoard(opt);
        QByteArray all;
        int reads = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 500) {
            pollfd p{client_->Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(client_->Fd(), buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, n);
            ++reads;
        }
        for (const char* token : {"V=", "p=", "TC=", "A1=", "A2=", "A3=", "G="})
            QVERIFY2(all.contains(token), token);
        // Whole bursts would be one read per 10 ms; paced, a prompt reader sees
        // about five (a loaded machine merges some).
        QVERIFY2(2 * reads > 3 * (all.size() / 64),
                 qPrintable(QStringLiteral("%1 reads of %2 bytes").arg(reads).arg(all.size())));
    }

    void unpacedWritesAtPtySpeed() {
        SimOptions opt;
        opt.flood = true;
        opt.unpaced = true;
        StartBoard(opt);
        QVERIFY(MeasureRate(300) > 4 * 11520.0);
    }

    void unansweredCommands_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");  // empty: nothing may come
        QTest::newRow("DPON ignored") << QByteArray("DPON") << QByteArray();
        QTest::newRow("RSLF ignored") << QByteArray("RSLF") << QByteArray();
        QTest::newRow("DFON still answered") << QByteArray("DFON") << QByteArray("OK");
        QTest::newRow("V still answered")
            << QByteArray("V") << QByteArray("Pulsaverde v2.20230317");
    }
    void unansweredCommands() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        SimOptions opt;
        opt.unansweredCommands = QStringList{QStringLiteral("DPON"), QStringLiteral("RSLF")};
        opt.streamPeriodMs = 20;
        StartBoard(opt);
        if (command == "RSLF") {  // with flow on it would be accepted
            QVERIFY(client_->Command("DFON"));
            QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        }
        QVERIFY(client_->Command(command));
        if (answer.isEmpty()) {
            QVERIFY(client_->NextAnswer(500) == std::nullopt);
            // Ignored means no effect either.
            QVERIFY(!board_->IsStreamOn(2));
            QCOMPARE(board_->RegulationType(), 0);
        } else {
            QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>(answer));
        }
        QVERIFY(board_->WaitForReceived(QString::fromLatin1(command), 2000));
    }

    void streamAllFromPowerUp() {
        SimOptions opt;
        opt.streamAll = true;
        opt.streamPeriodMs = 20;
        StartBoard(opt);
        const QByteArray text = client_->ReadFor(300);
        for (const char* token : {"V=", "p=", "TC=", "A1=", "A2=", "A3=", "G="})
            QVERIFY2(text.contains(token), token);
        // Switching off still works (the read above may have ended inside a line).
        QVERIFY(client_->Command("DPOFF"));
        QVERIFY(client_->NextLine([](const QByteArray& l) { return l.endsWith("OK"); }));
        QVERIFY(!board_->IsStreamOn(2));
    }

    void floodAfterATime() {
        SimOptions opt;
        opt.floodAfterMs = 600;
        StartBoard(opt);
        QVERIFY(client_->Command("V"));
        QCOMPARE(client_->NextLine(), std::optional<QByteArray>("Pulsaverde v2.20230317"));
        client_->ReadFor(700);  // past the start of the flood
        QVERIFY(client_->Command("V"));
        const QByteArray text = client_->ReadFor(300);
        QVERIFY(text.size() > 1000);
        QVERIFY(!text.contains('\n'));
    }

    void unplug_data() {
        QTest::addColumn<bool>("byTimer");
        QTest::newRow("Unplug()") << false;
        QTest::newRow("after a time") << true;
    }
    void unplug() {
        QFETCH(bool, byTimer);
        SimOptions opt;
        opt.unplugAfterMs = byTimer ? 300 : 0;
        StartBoard(opt);
        QVERIFY(board_->IsRunning());
        if (byTimer)
            QTRY_VERIFY_WITH_TIMEOUT(!board_->IsRunning(), 10000);
        else
            board_->Unplug();
        QVERIFY(!board_->IsRunning());
        QVERIFY(!QFileInfo(board_->LinkPath()).isSymLink());
        // The client sees a hang-up: end of file or EIO, not a blocked read.
        pollfd p{client_->Fd(), POLLIN, 0};
        QVERIFY(::poll(&p, 1, 2000) > 0);
        char c;
        const ssize_t n = ::read(client_->Fd(), &c, 1);
        QVERIFY(n == 0 || (n < 0 && errno == EIO));
        board_->Stop();  // after an unplug, still clean
    }

    // The serial number lies beside the link for as long as the link is there,
    // one line; a board without one leaves no file.
    void serialNumberFile_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("unplug");
        QTest::newRow("none, stopped") << QString() << false;
        QTest::newRow("number, stopped") << "PVSIM0042" << false;
        QTest::newRow("number, unplugged") << "PVSIM0042" << true;
        QTest::newRow("64 characters with inner space")
            << QString(31, u'a') + " " + QString(32, u'B') << false;
    }
    void serialNumberFile() {
        QFETCH(QString, serial);
        QFETCH(bool, unplug);
        SimOptions opt;
        opt.portName = "SIM7";
        opt.serialNumber = serial;
        StartBoard(opt);
        const QString file = ports_.path() + "/.SIM7.serial";
        QCOMPARE(board_->SerialPath(), serial.isEmpty() ? QString() : file);
        if (serial.isEmpty()) {
            QVERIFY(!QFileInfo::exists(file));
        } else {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), serial.toLatin1() + '\n');
        }
        // Hidden: a listing of the folder as the program makes it shows the link only.
        QCOMPARE(QDir(ports_.path()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"SIM7"});
        if (unplug)
            board_->Unplug();
        else
            board_->Stop();
        QVERIFY(!QFileInfo(board_->LinkPath()).isSymLink());
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(
            QDir(ports_.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
    }

    void invalidSerialNumberIsRefused_data() {
        QTest::addColumn<QString>("serial");
        QTest::newRow("65 characters") << QString(65, u'A');
        QTest::newRow("space in front") << " PV1";
        QTest::newRow("line end") << "PV1\nPV2";
        QTest::newRow("not ASCII") << QString::fromUtf8("PV\u00e41");
        QTest::newRow("control character") << QString("PV\t1");
    }
    void invalidSerialNumberIsRefused() {
        QFETCH(QString, serial);
        QVERIFY(!CSimBoard::IsValidSerialNumber(serial));
        SimOptions opt;
        opt.portsDir = ports_.path();
        opt.serialNumber = serial;
        CSimBoard board(opt);
        QVERIFY(!board.Start());
        QCOMPARE(
            QDir(ports_.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
    }

    // A hidden name would not be listed, and would stand where the board's own
    // hidden files do.
    void hiddenPortNameIsRefused() {
        SimOptions opt;
        opt.portsDir = ports_.path();
        opt.portName = ".SIM1.serial";
        CSimBoard board(opt);
        QVERIFY(!board.Start());
        QVERIFY(!QFileInfo::exists(ports_.path() + "/.SIM1.serial"));
    }

    // A board that takes over a name replaces the number an earlier one left
    // (or removes it, having none); the earlier board, stopped later, leaves
    // the new board's link and number alone.
    void takingOverANameTakesItsSerialNumber_data() {
        QTest::addColumn<QString>("secondSerial");
        QTest::newRow("another number") << "PVSIM0002";
        QTest::newRow("none") << QString();
    }
    void takingOverANameTakesItsSerialNumber() {
        QFETCH(QString, secondSerial);
        SimOptions opt;
        opt.portsDir = ports_.path();
        opt.serialNumber = "PVSIM0001";
        CSimBoard first(opt);
        QVERIFY(first.Start());
        opt.serialNumber = secondSerial;
        CSimBoard second(opt);
        QVERIFY(second.Start());
        const QString file = ports_.path() + "/.SIM1.serial";
        auto content = [&file] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray expected =
            secondSerial.isEmpty() ? QByteArray() : secondSerial.toLatin1() + '\n';
        QCOMPARE(content(), expected);
        first.Stop();
        QCOMPARE(QFileInfo(second.LinkPath()).symLinkTarget(), second.SlavePath());
        QCOMPARE(content(), expected);
        second.Stop();
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!QFileInfo(second.LinkPath()).isSymLink());
    }

    void recordsCommandsWithoutZeroByte() {
        StartBoard();
        const QByteArray wire = Bytes("V\r\n\0\r\n\0DPON\r\n\0P5V180\r\n");
        // The zero byte of the last command arrives in a later chunk.
        QVERIFY(client_->Write(wire));
        QVERIFY(board_->WaitForReceived(QStringLiteral("P5V180"), 5000));
        QVERIFY(client_->Write(Bytes("\0LEDTOGGLE\r\n\0")));
        QVERIFY(board_->WaitForReceived(QStringLiteral("LEDTOGGLE"), 5000));
        QCOMPARE(board_->Received(), QStringList({"V", "", "DPON", "P5V180", "LEDTOGGLE"}));
        QCOMPARE(board_->ReceivedBytes(), wire + Bytes("\0LEDTOGGLE\r\n\0"));
        QCOMPARE(board_->LedToggles(), 1);
        QVERIFY(board_->IsChannelRunning(4));
        QCOMPARE(board_->Amplitude(4), 180);
        board_->ClearReceived();
        QVERIFY(board_->Received().isEmpty());
        QVERIFY(board_->ReceivedBytes().isEmpty());
    }

    void regulationDrivesFlow() {
        SimOptions opt;
        opt.drivers = QStringLiteral("4AS");
        StartBoard(opt);
        for (const char* c : {"DFON", "RSLF"}) {
            QVERIFY(client_->Command(c));
            QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        }
        QVERIFY(client_->Command("RT800"));
        QVERIFY(client_->Command("RR"));
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(board_->Flow() - 0.8) < 0.05, 20000);
        QVERIFY(board_->IsChannelRunning(4));
        // CH5 is in the pressure line: the line's resistance times its flow.
        QVERIFY(qAbs(board_->Pressure() - SimOptions{}.lineResistance * board_->Flow()) < 0.01);
        QVERIFY(client_->Command("RP"));
        QTRY_VERIFY_WITH_TIMEOUT(!board_->IsRegulating(), 5000);
        QVERIFY(!board_->IsChannelRunning(4));
        QTRY_VERIFY_WITH_TIMEOUT(board_->Flow() < 0.05, 20000);

        // A volume is dispensed once, then the board stops by itself.
        board_->ClearReceived();
        QVERIFY(client_->Command("RSVD"));
        QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        QVERIFY(client_->Command("RT10"));
        QVERIFY(client_->Command("RR"));
        QVERIFY(board_->WaitForReceived(QStringLiteral("RR"), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(!board_->IsRegulating(), 30000);
        QCOMPARE(board_->RegulationType(), 4);
        QVERIFY(board_->DispensedMicroliters() >= 10);
        QVERIFY(!board_->IsChannelRunning(4));
    }

    // The pumps' steady flow along a sweep of one drive setting: it grows all
    // the way and each step adds less than the one before (it saturates).
    void steadyFlowGrowsAndSaturates_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("sweepAmplitude");
        QTest::addColumn<int>("fixed");  // the other setting
        QTest::addColumn<QList<int>>("sweep");
        const QList<int> volts{60, 100, 140, 180, 220, 250};
        QTest::newRow("CH1 amplitude") << 0 << true << 100 << volts;
        QTest::newRow("CH5 amplitude") << 4 << true << 300 << volts;
        QTest::newRow("CH6 amplitude") << 5 << true << 100 << QList<int>{80, 120, 160, 200, 250};
        QTest::newRow("CH1 frequency") << 0 << false << 250 << QList<int>{50, 150, 250, 400, 800};
        QTest::newRow("CH6 frequency") << 5 << false << 200 << QList<int>{10, 50, 90, 130, 200};
    }
    void steadyFlowGrowsAndSaturates() {
        QFETCH(int, channel);
        QFETCH(bool, sweepAmplitude);
        QFETCH(int, fixed);
        QFETCH(QList<int>, sweep);
        double lastFlow = 0;
        double lastSlope = std::numeric_limits<double>::infinity();
        int lastDrive = 0;
        for (int i = 0; i < sweep.size(); ++i) {
            const int a = sweepAmplitude ? sweep[i] : fixed;
            const int f = sweepAmplitude ? fixed : sweep[i];
            const double q = CSimBoard::PumpFlow(channel, a, f, 0, 0);
            if (i > 0) {
                const double slope = (q - lastFlow) / (sweep[i] - lastDrive);
                QVERIFY2(slope > 0, qPrintable(QStringLiteral("no growth at %1").arg(sweep[i])));
                QVERIFY2(slope < lastSlope,
                         qPrintable(QStringLiteral("no saturation at %1").arg(sweep[i])));
                lastSlope = slope;
            }
            lastFlow = q;
            lastDrive = sweep[i];
        }
        // A few ml/min of water at full swing: the size of a piezo micropump.
        QVERIFY(lastFlow > 2.0 && lastFlow < 10.0);
    }

    // What takes the flow down: the fluid's viscosity and the back-pressure.
    void viscosityAndBackPressureLowerTheFlow_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("fluid");
        QTest::addColumn<double>("backPressure");
        QTest::addColumn<double>("share");  // of the free flow of water
        QTest::newRow("water free") << 4 << 0 << 0.0 << 1.0;
        QTest::newRow("IPA") << 4 << 1 << 0.0 << 1.0 / (1.0 + 0.35 * 1.4);
        QTest::newRow("water, half blocking") << 4 << 0 << 0.3 << 0.5;
        QTest::newRow("IPA, half blocking CH6") << 5 << 1 << 0.6 << 0.5 / (1.0 + 0.35 * 1.4);
        QTest::newRow("blocked") << 0 << 0 << 0.6 << 0.0;
        QTest::newRow("beyond blocking") << 5 << 1 << 2.0 << 0.0;
    }
    void viscosityAndBackPressureLowerTheFlow() {
        QFETCH(int, channel);
        QFETCH(int, fluid);
        QFETCH(double, backPressure);
        QFETCH(double, share);
        const double free = CSimBoard::PumpFlow(channel, 200, 100, 0, 0);
        QVERIFY(free > 1.0);
        QVERIFY(qAbs(CSimBoard::PumpFlow(channel, 200, 100, fluid, backPressure) - share * free) <
                1e-9);
    }

    // On the wire: the flow sensor reads the channels of its line, the pressure
    // line holds the pressure at which its pumps and its resistance agree.
    void streamsShowTheSteadyFlow_data() {
        QTest::addColumn<int>("fluid");
        QTest::addColumn<bool>("intoPressureLine");
        QTest::newRow("water, open line") << 0 << false;
        QTest::newRow("IPA, open line") << 1 << false;
        QTest::newRow("water into the pressure line") << 0 << true;
    }
    void streamsShowTheSteadyFlow() {
        QFETCH(int, fluid);
        QFETCH(bool, intoPressureLine);
        SimOptions opt;
        opt.streamPeriodMs = 10;
        opt.unpaced = true;
        opt.tauMs = 30;
        opt.seed = 11;
        opt.flowLine = {2};
        opt.pressureLine = intoPressureLine ? QList<int>{2} : QList<int>{};
        StartBoard(opt);
        QVERIFY(client_->Command("L" + QByteArray::number(fluid)));
        QVERIFY(client_->Command("F0=300"));
        QVERIFY(client_->Command("P2V180"));
        QVERIFY(client_->Command("P1V250"));  // not in the line: the sensor does not see it
        QTest::qWait(400);                    // settled; the readings start from here
        QVERIFY(client_->Command("DFON"));
        QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        double sum = 0;
        int n = 0;
        while (n < 40) {
            const auto line = client_->NextLine();
            QVERIFY(line);
            double v = 0;
            if (line->startsWith("V=") && ReadsAsNumber(line->mid(2), v)) {
                sum += v;
                ++n;
            }
        }
        const double p = board_->Pressure();
        QCOMPARE(p > 0.05, intoPressureLine);
        const double expected = CSimBoard::PumpFlow(1, 180, 300, fluid, p);
        QVERIFY2(qAbs(sum / n - expected) < 0.01 * expected,
                 qPrintable(QStringLiteral("read %1, model %2").arg(sum / n).arg(expected)));
        if (intoPressureLine)
            QVERIFY(qAbs(p - opt.lineResistance * expected) < 0.002);
    }

    // A step of the drive: the pump reaches 63 % of its steady flow after
    // about one time constant, not before.
    void flowLagsWithTheTimeConstant() {
        SimOptions opt;
        opt.tauMs = 400;
        opt.flowLine = {1};
        opt.pressureLine = {};
        StartBoard(opt);
        const double steady = CSimBoard::PumpFlow(0, 250, 100, 0, 0);
        QElapsedTimer t;
        t.start();
        QVERIFY(client_->Command("P1V250"));
        QTRY_VERIFY_WITH_TIMEOUT(board_->ChannelFlow(0) > 0.05 * steady, 2000);
        const qint64 onset = t.elapsed();
        while (board_->ChannelFlow(0) < 0.632 * steady && t.elapsed() < 5000)
            QTest::qSleep(2);
        const qint64 reached = t.elapsed();
        QVERIFY2(onset < 150, qPrintable(QString::number(onset)));
        QVERIFY2(reached >= 360 && reached < 1000, qPrintable(QString::number(reached)));
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(board_->Flow() - steady) < 0.01 * steady, 5000);
    }

    // Bubbles at steady drive: the reading dips to a fifth for a moment and
    // comes back; without them it never dips.
    void bubblesDipTheReading_data() {
        QTest::addColumn<double>("perMinute");
        QTest::newRow("none") << 0.0;
        QTest::newRow("two a second") << 120.0;
    }
    void bubblesDipTheReading() {
        QFETCH(double, perMinute);
        SimOptions opt;
        opt.streamPeriodMs = 10;
        opt.unpaced = true;
        opt.tauMs = 20;
        opt.seed = 7;
        opt.bubblesPerMin = perMinute;
        opt.flowLine = {1};
        opt.pressureLine = {};
        StartBoard(opt);
        QVERIFY(client_->Command("P1V250"));
        const double steady = CSimBoard::PumpFlow(0, 250, 100, 0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(board_->Flow() > 0.99 * steady, 3000);
        QVERIFY(client_->Command("DFON"));  // the readings start at steady drive
        QCOMPARE(client_->NextAnswer(), std::optional<QByteArray>("OK"));
        const int before = board_->Bubbles();
        double lowest = steady;
        double highest = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 3000) {
            const auto line = client_->NextLine();
            QVERIFY(line);
            double v = 0;
            if (line->startsWith("V=") && ReadsAsNumber(line->mid(2), v)) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
        const int seen = board_->Bubbles() - before;
        QVERIFY(highest > 0.97 * steady);  // between bubbles it reads the flow again
        if (perMinute > 0) {
            QVERIFY2(seen >= 2, qPrintable(QString::number(seen)));
            QVERIFY2(lowest < 0.25 * steady, qPrintable(QString::number(lowest)));
        } else {
            QCOMPARE(seen, 0);
            QVERIFY2(lowest > 0.97 * steady, qPrintable(QString::number(lowest)));
        }
    }
};

QTEST_GUILESS_MAIN(TestSimBoard)
#include "tst_simboard.moc"
