// pulsaverde-sim: a simulated board behind a pty link in the ports folder.
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>

#include "SimBoard.h"

Q_LOGGING_CATEGORY(lcSimMain, "pv.sim.main")

namespace {

int g_signalFds[2] = {-1, -1};

// Only async-signal-safe work here; the event loop does the rest.
void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &c, 1);
}

bool ReadInt(const QCommandLineParser& parser, const QString& name, int minimum, int& out) {
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < minimum) {
        std::fprintf(stderr, "invalid value for --%s: %s\n", qPrintable(name),
                     qPrintable(parser.value(name)));
        return false;
    }
    out = value;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Pulsaverde2 board on a pseudo-terminal."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options{
        {QStringLiteral("name"), QStringLiteral("Name of the port link (default SIM1)."),
         QStringLiteral("name"), QStringLiteral("SIM1")},
        {QStringLiteral("ports-dir"),
         QStringLiteral("Folder for the link (default <runtime dir>/pulsaverde-ports)."),
         QStringLiteral("dir")},
        {QStringLiteral("firmware-date"),
         QStringLiteral("Firmware date yyyymmdd in the identification (default 20230317)."),
         QStringLiteral("date")},
        {QStringLiteral("drivers"),
         QStringLiteral("Installed pump drivers, letters of 4 A S T (default 4AT)."),
         QStringLiteral("letters")},
        {QStringLiteral("period-ms"),
         QStringLiteral("Period of the sensor value lines in ms (default 100)."),
         QStringLiteral("ms")},
        {QStringLiteral("stream-all"),
         QStringLiteral("Stream all seven sensors from the start, as left on by an earlier "
                        "session.")},
        {QStringLiteral("baud"),
         QStringLiteral("Line speed the bytes are paced at, 8N1 (default 115200)."),
         QStringLiteral("baud")},
        {QStringLiteral("unpaced"),
         QStringLiteral("Write as fast as the pty takes the bytes, not at the line speed.")},
        {QStringLiteral("silent"), QStringLiteral("Answer nothing and send nothing.")},
        {QStringLiteral("no-driver-report"), QStringLiteral("Ignore the empty command.")},
        {QStringLiteral("fail"), QStringLiteral("Answer FAIL where the board would say OK.")},
        {QStringLiteral("error-answers"),
         QStringLiteral("Answer switching on flow, pressure or thermal conductivity with "
                        "\"ERROR: Flowsensor missing\".")},
        {QStringLiteral("delay-ms"), QStringLiteral("Delay before every answer in ms."),
         QStringLiteral("ms")},
        {QStringLiteral("garbage"), QStringLiteral("Send random bytes between the lines.")},
        {QStringLiteral("flood"), QStringLiteral("Send only text without line ends, non-stop.")},
        {QStringLiteral("flood-after-ms"),
         QStringLiteral("Behave normally, then flood from this time on."), QStringLiteral("ms")},
        {QStringLiteral("flood-rate"),
         QStringLiteral("Bytes per second of the flood, as a native-USB board (default: the "
                        "line speed)."),
         QStringLiteral("bytes")},
        {QStringLiteral("no-answer"),
         QStringLiteral("Ignore these commands (comma-separated, e.g. DPON,RSLF): no answer, "
                        "no effect."),
         QStringLiteral("commands")},
        {QStringLiteral("unplug-after-ms"),
         QStringLiteral("Close the pty as a pulled adapter after this time, then exit."),
         QStringLiteral("ms")},
        {QStringLiteral("record"),
         QStringLiteral("Append every received command, one a line, to this file."),
         QStringLiteral("file")},
    };
    parser.addOptions(options);
    parser.process(app);

    SimOptions opt;
    opt.portName = parser.value(QStringLiteral("name"));
    opt.portsDir = parser.value(QStringLiteral("ports-dir"));
    if (parser.isSet(QStringLiteral("drivers")))
        opt.drivers = parser.value(QStringLiteral("drivers"));
    opt.silent = parser.isSet(QStringLiteral("silent"));
    opt.noDriverReport = parser.isSet(QStringLiteral("no-driver-report"));
    opt.failAnswers = parser.isSet(QStringLiteral("fail"));
    opt.errorAnswers = parser.isSet(QStringLiteral("error-answers"));
    opt.garbage = parser.isSet(QStringLiteral("garbage"));
    opt.flood = parser.isSet(QStringLiteral("flood"));
    opt.streamAll = parser.isSet(QStringLiteral("stream-all"));
    opt.unpaced = parser.isSet(QStringLiteral("unpaced"));
    opt.unansweredCommands =
        parser.value(QStringLiteral("no-answer")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!ReadInt(parser, QStringLiteral("firmware-date"), 0, opt.firmwareDate) ||
        !ReadInt(parser, QStringLiteral("period-ms"), 1, opt.streamPeriodMs) ||
        !ReadInt(parser, QStringLiteral("delay-ms"), 0, opt.answerDelayMs) ||
        !ReadInt(parser, QStringLiteral("unplug-after-ms"), 0, opt.unplugAfterMs) ||
        !ReadInt(parser, QStringLiteral("baud"), 10, opt.baud) ||
        !ReadInt(parser, QStringLiteral("flood-after-ms"), 0, opt.floodAfterMs) ||
        !ReadInt(parser, QStringLiteral("flood-rate"), 0, opt.floodRate))
        return 2;

    std::unique_ptr<QFile> record;
    if (parser.isSet(QStringLiteral("record"))) {
        record = std::make_unique<QFile>(parser.value(QStringLiteral("record")));
        if (!record->open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(record->fileName()),
                         qPrintable(record->errorString()));
            return 1;
        }
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    QSocketNotifier signalNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char c = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalFds[1], &c, 1);
        QCoreApplication::quit();
    });

    CSimBoard board(opt);
    if (record) {
        QFile* file = record.get();
        board.SetCommandHook([file](const QString& command) {
            file->write(command.toLatin1() + '\n');
            file->flush();
        });
    }
    if (!board.Start()) {
        std::fprintf(stderr, "cannot start the simulated board %s\n", qPrintable(opt.portName));
        return 1;
    }
    std::printf("%s -> %s (pty %s)\n", qPrintable(opt.portName), qPrintable(board.LinkPath()),
                qPrintable(board.SlavePath()));
    std::fflush(stdout);

    // A board that unplugged itself is gone for good: end like a pulled adapter.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&board] {
        if (!board.IsRunning()) {
            qCInfo(lcSimMain) << "unplugged";
            QCoreApplication::quit();
        }
    });
    watch.start(100);

    QTimer status;
    QObject::connect(&status, &QTimer::timeout, &app, [&board] {
        qCInfo(lcSimMain).noquote()
            << "flow" << QString::number(board.Flow(), 'f', 3) << "ml/min, pressure"
            << QString::number(board.Pressure(), 'f', 3) << "bar, regulation"
            << board.RegulationType() << (board.IsRegulating() ? "running" : "stopped");
    });
    status.start(10000);

    const int rc = app.exec();
    board.Stop();
    return rc;
}
