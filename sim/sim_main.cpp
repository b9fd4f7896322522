// pulsaverde-sim: a simulated board behind a pty link in the ports folder.
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "SimBoard.h"
#include "SimRack.h"

// Carries the status lines and the unplug notice, so Qt's logging rules can filter them. Argument
// errors and the list of links bypass it and go straight to stderr and stdout.
Q_LOGGING_CATEGORY(lcSimMain, "pv.sim.main")

namespace {

// Index 0 is the end the signal handler writes to, index 1 the end the event loop watches. Global
// because a signal handler gets no context argument; both must be valid before the handlers are
// installed.
int g_signalFds[2] = {-1, -1};

// Only async-signal-safe work here; the event loop does the rest.
void OnSignal(int) {
    // The value of the byte carries nothing; its arrival is the message. The result is taken only
    // to quiet the unused-result warning, as a handler has no way to report a failure.
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &c, 1);
}

// Leaves out untouched and succeeds when the option is absent, so the default already in the
// options struct survives. A number below minimum, text that is no number and a value beyond the
// range of int all print a message and return false, on which main exits with 2.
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

// Same contract as ReadInt: an absent option keeps the default, and out changes only once the
// value has passed.
bool ReadDouble(const QCommandLineParser& parser, const QString& name, double minimum,
                double& out) {
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const double value = parser.value(name).toDouble(&ok);
    // Written as a negated comparison because NaN fails every comparison and would slip through
    // value < minimum. Infinity does pass the comparison, so it needs the separate test.
    if (!ok || !(value >= minimum) || !std::isfinite(value)) {
        std::fprintf(stderr, "invalid value for --%s: %s (a number from %g)\n", qPrintable(name),
                     qPrintable(parser.value(name)), minimum);
        return false;
    }
    out = value;
    return true;
}

// A list of channels 1..6, comma-separated; "none" or empty for none.
bool ReadChannels(const QCommandLineParser& parser, const QString& name, QList<int>& out) {
    // Not given and given as none differ: the first keeps the default channels 5 and 6, the second
    // replaces them with an empty list.
    if (!parser.isSet(name))
        return true;
    // Collected in a local list so that a bad entry late in the text leaves the caller's list as
    // it was.
    QList<int> channels;
    const QString text = parser.value(name).trimmed();
    if (text != QLatin1String("none")) {
        // Empty parts are skipped, so "5,,6" reads as 5 and 6, and an empty value leaves no
        // channels.
        for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            const int ch = part.trimmed().toInt(&ok);
            if (!ok || ch < 1 || ch > 6) {
                std::fprintf(stderr,
                             "invalid value for --%s: %s (channels 1..6, e.g. 5,6, or none)\n",
                             qPrintable(name), qPrintable(parser.value(name)));
                return false;
            }
            // A repeated channel is kept once, at its first place: "6,5,6" gives 6, 5.
            if (!channels.contains(ch))
                channels.append(ch);
        }
    }
    out = channels;
    return true;
}

// The model of the pumps, for --help; SimBoard.h describes it in full.
constexpr const char* kModelHelp = R"(
The pumps and the lines:
  Each channel is a piezo diaphragm pump. Free flow of water:
    Q0 = Qmax * s(A) * (1 - exp(-f/fc)),  s(A) = tanh(1.5x)/tanh(1.5),
    x = (A - 20 V)/230 V clamped to 0..1
  CH1..CH5: Qmax 8 ml/min, fc 150 Hz, blocking pressure 0.6 bar
            (250 V / 100 Hz: about 3.9 ml/min free flow)
  CH6:      Qmax 10 ml/min, fc 80 Hz, blocking pressure 1.2 bar
            (250 V / 100 Hz: about 7.1 ml/min free flow)
  Against a back-pressure p: Q = Q0 * v * (1 - p/pblock), with
  v = 1/(1 + 0.35 (mu - 1)); mu is 1.0 for water (L0) and 2.4 for IPA (L1).
  The pressure sensor reads --back-pressure plus --line-resistance * mu
  times the flow of the channels of --pressure-line, which work against it.
  Each pump follows its steady flow with the time constant --tau-ms. The
  flow sensor reads the sum of the channels of --flow-line with noise
  (--noise of the reading, 0.5 ul/min at least) and, now and then
  (--bubbles-per-min), a bubble: a fifth of the flow for 300 ms. The board's
  own regulation delivers its target on its channel.)";

}  // namespace

// Runs in stages that build on each other: read the options, plan the rack, open the record file,
// set up signal handling, install the hooks, start the boards, then sit in the event loop until a
// signal or the loss of all boards ends it. Exit code 2 means the arguments were refused, 1 that
// something could not be opened or started; otherwise the event loop's code is returned.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Pulsaverde2 board on a pseudo-terminal.\n") +
        QString::fromLatin1(kModelHelp));
    parser.addHelpOption();
    // An option with a value name as its third element takes a value; the others are plain
    // switches. Only "name" has a default here. The other defaults come from SimOptions,
    // SimRackOptions or the code below, and the help texts repeat them by hand, so a changed
    // default has to be changed in both places.
    const QList<QCommandLineOption> options{
        {QStringLiteral("name"),
         QStringLiteral("Name of the port link of one board (default SIM1)."),
         QStringLiteral("name"), QStringLiteral("SIM1")},
        {QStringLiteral("boards"),
         QStringLiteral("Number of boards, 1..16 (default 1), each on its own pty with its own "
                        "state; all take the other options. With more than one, each has a "
                        "serial number and a seed counts up from board to board."),
         QStringLiteral("n")},
        {QStringLiteral("name-prefix"),
         QStringLiteral("The boards' links are <prefix>1..<prefix>N (default SIM)."),
         QStringLiteral("prefix")},
        {QStringLiteral("serial-prefix"),
         QStringLiteral("The boards' serial numbers are <prefix>0001.. (default PVSIM with more "
                        "than one board; one board has none unless given)."),
         QStringLiteral("prefix")},
        {QStringLiteral("serials"),
         QStringLiteral("The boards' serial numbers in board order, comma-separated, one per "
                        "board."),
         QStringLiteral("list")},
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
        {QStringLiteral("flow-line"),
         QStringLiteral("Channels whose flow passes the flow sensor (default 5,6)."),
         QStringLiteral("channels")},
        {QStringLiteral("pressure-line"),
         QStringLiteral("Channels pumping into the pressure sensor's line (default 5,6)."),
         QStringLiteral("channels")},
        {QStringLiteral("noise"),
         QStringLiteral("Flow sensor noise, standard deviation relative to the reading "
                        "(default 0.003)."),
         QStringLiteral("fraction")},
        {QStringLiteral("bubbles-per-min"),
         QStringLiteral("Mean rate of bubbles through the flow sensor (default 0, e.g. 1)."),
         QStringLiteral("rate")},
        {QStringLiteral("seed"),
         QStringLiteral("Seed of the random numbers, for a repeatable board (default: fresh)."),
         QStringLiteral("n")},
        {QStringLiteral("tau-ms"),
         QStringLiteral("Time constant of a pump and its line in ms (default 500)."),
         QStringLiteral("ms")},
        {QStringLiteral("line-resistance"),
         QStringLiteral("Pressure per flow into the pressure line, bar per ml/min of water "
                        "(default 0.08)."),
         QStringLiteral("bar")},
        {QStringLiteral("back-pressure"),
         QStringLiteral("Back-pressure every pump works against, bar (default 0)."),
         QStringLiteral("bar")},
        {QStringLiteral("record"),
         QStringLiteral("Append every received command, one a line, to this file; with more "
                        "than one board each line starts with the board's name and a tab."),
         QStringLiteral("file")},
    };
    parser.addOptions(options);
    // Handles --help and unknown options itself by printing and ending the process, so the code
    // below sees only options from the list.
    parser.process(app);

    SimOptions opt;
    // Yields SIM1 when --name is absent, but Plan replaces it whenever a name prefix is set.
    opt.portName = parser.value(QStringLiteral("name"));
    SimRackOptions rackOptions;
    // The lowest int as minimum switches off ReadInt's own limit, so that --boards 0 reaches the
    // check below, whose message also tells the allowed range.
    if (!ReadInt(parser, QStringLiteral("boards"), std::numeric_limits<int>::min(),
                 rackOptions.boards))
        return 2;
    // Plan checks the same range again; doing it here lets the message quote the option and the
    // text as typed.
    if (rackOptions.boards < 1 || rackOptions.boards > CSimRack::kMaxBoards) {
        std::fprintf(stderr, "invalid value for --boards: %s (1..%d)\n",
                     qPrintable(parser.value(QStringLiteral("boards"))), CSimRack::kMaxBoards);
        return 2;
    }
    // An explicit --name leaves namePrefix empty, which makes Plan keep portName. Without it the
    // prefix is SIM unless given, so a single board still ends up as SIM1, by way of the prefix
    // and its number.
    if (parser.isSet(QStringLiteral("name"))) {
        if (parser.isSet(QStringLiteral("name-prefix")) || rackOptions.boards > 1) {
            std::fprintf(stderr, "--name names one board; name several with --name-prefix\n");
            return 2;
        }
    } else {
        rackOptions.namePrefix = parser.isSet(QStringLiteral("name-prefix"))
                                     ? parser.value(QStringLiteral("name-prefix"))
                                     : QStringLiteral("SIM");
    }
    // The PVSIM default applies to several boards with no --serials, giving PVSIM0001, PVSIM0002
    // and so on. A single board stays without a serial number unless one of the two options asks
    // for it.
    if (parser.isSet(QStringLiteral("serial-prefix")))
        rackOptions.serialPrefix = parser.value(QStringLiteral("serial-prefix"));
    else if (rackOptions.boards > 1 && !parser.isSet(QStringLiteral("serials")))
        rackOptions.serialPrefix = QStringLiteral("PVSIM");
    if (parser.isSet(QStringLiteral("serials"))) {
        // Empty parts are kept on purpose here: "A,,C" counts as three entries, and Plan then
        // refuses the empty one. Skipping it would shift C to the second board or report a wrong
        // count.
        rackOptions.serials = parser.value(QStringLiteral("serials")).split(QLatin1Char(','));
        if (parser.isSet(QStringLiteral("serial-prefix"))) {
            std::fprintf(stderr, "give either --serials or --serial-prefix\n");
            return 2;
        }
    }
    // Empty when not given, which stands for the default folder.
    opt.portsDir = parser.value(QStringLiteral("ports-dir"));
    // Needs the isSet test because value() of an absent option is an empty string and would wipe
    // out the default letters.
    if (parser.isSet(QStringLiteral("drivers")))
        opt.drivers = parser.value(QStringLiteral("drivers"));
    // These switches all default to false in SimOptions, so assigning isSet directly loses no
    // default.
    opt.silent = parser.isSet(QStringLiteral("silent"));
    opt.noDriverReport = parser.isSet(QStringLiteral("no-driver-report"));
    opt.failAnswers = parser.isSet(QStringLiteral("fail"));
    opt.errorAnswers = parser.isSet(QStringLiteral("error-answers"));
    opt.garbage = parser.isSet(QStringLiteral("garbage"));
    opt.flood = parser.isSet(QStringLiteral("flood"));
    opt.streamAll = parser.isSet(QStringLiteral("stream-all"));
    opt.unpaced = parser.isSet(QStringLiteral("unpaced"));
    // With the option absent, the empty text splits into no parts, so no command is ignored.
    // Keeping empty parts would instead put the empty command on the list.
    opt.unansweredCommands =
        parser.value(QStringLiteral("no-answer")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The chain stops at the first value refused, so one message is printed per run. The period
    // starts at 1 ms. The lowest baud rate is 10 because a byte takes ten bit times: 10 baud is
    // one byte a second, and the default 115200 is 11520 bytes a second.
    if (!ReadInt(parser, QStringLiteral("firmware-date"), 0, opt.firmwareDate) ||
        !ReadInt(parser, QStringLiteral("period-ms"), 1, opt.streamPeriodMs) ||
        !ReadInt(parser, QStringLiteral("delay-ms"), 0, opt.answerDelayMs) ||
        !ReadInt(parser, QStringLiteral("unplug-after-ms"), 0, opt.unplugAfterMs) ||
        !ReadInt(parser, QStringLiteral("baud"), 10, opt.baud) ||
        !ReadInt(parser, QStringLiteral("flood-after-ms"), 0, opt.floodAfterMs) ||
        !ReadInt(parser, QStringLiteral("flood-rate"), 0, opt.floodRate) ||
        !ReadInt(parser, QStringLiteral("tau-ms"), 0, opt.tauMs) ||
        !ReadDouble(parser, QStringLiteral("noise"), 0, opt.noise) ||
        !ReadDouble(parser, QStringLiteral("bubbles-per-min"), 0, opt.bubblesPerMin) ||
        !ReadDouble(parser, QStringLiteral("line-resistance"), 0, opt.lineResistance) ||
        !ReadDouble(parser, QStringLiteral("back-pressure"), 0, opt.backPressure) ||
        !ReadChannels(parser, QStringLiteral("flow-line"), opt.flowLine) ||
        !ReadChannels(parser, QStringLiteral("pressure-line"), opt.pressureLine))
        return 2;
    // Read apart from the others because the seed is unsigned and may exceed the range of int.
    // Negative numbers are refused; 0 is accepted and means a fresh seed, the same as leaving the
    // option out.
    if (parser.isSet(QStringLiteral("seed"))) {
        bool ok = false;
        opt.seed = parser.value(QStringLiteral("seed")).toUInt(&ok);
        if (!ok) {
            std::fprintf(stderr, "invalid value for --seed: %s (a whole number from 0)\n",
                         qPrintable(parser.value(QStringLiteral("seed"))));
            return 2;
        }
    }

    QString planError;
    // A successful plan holds at least one board, so an empty list can only mean failure, with the
    // reason in planError.
    const QList<SimOptions> boards = CSimRack::Plan(opt, rackOptions, planError);
    if (boards.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(planError));
        return 2;
    }

    // Null when nothing is recorded. Declared before the rack so that it is destroyed after it, as
    // the hooks hold a plain pointer to the file.
    std::unique_ptr<QFile> record;
    if (parser.isSet(QStringLiteral("record"))) {
        record = std::make_unique<QFile>(parser.value(QStringLiteral("record")));
        // Opened before any board starts, so a bad path ends the program without a link having
        // appeared. Append mode keeps the lines of earlier runs.
        if (!record->open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(record->fileName()),
                         qPrintable(record->errorString()));
            return 1;
        }
    }

    // Must come before the sigaction calls, since the handler writes to this pair. Close-on-exec
    // keeps the descriptors out of any program executed from this process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Lets system calls interrupted by the signal resume where the system supports it, rather than
    // fail with EINTR in code that does not expect it.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Brings the signal into the event loop, where Qt calls are allowed. A signal that arrives
    // during startup is not lost: its byte waits in the socket until app.exec() runs.
    QSocketNotifier signalNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char c = 0;
        // Takes the byte out, as the notifier would otherwise keep firing while data is waiting.
        [[maybe_unused]] const ssize_t n = ::read(g_signalFds[1], &c, 1);
        QCoreApplication::quit();
    });

    // Only builds the boards. They start further down, after the hooks are in place, because a
    // hook has to be set before its board's Start.
    CSimRack rack(boards);
    const bool several = rack.Count() > 1;
    // Every board calls its hook on its own thread: one writer at a time.
    std::mutex recordMutex;
    if (record) {
        QFile* file = record.get();
        for (int i = 0; i < rack.Count(); ++i) {
            // With several boards a line reads, for example, SIM2, a tab, DPON; with one board it
            // is DPON alone.
            const QByteArray prefix = several ? rack.Options(i).portName.toLatin1() + '\t' : "";
            // File pointer and prefix are copied into the hook, but the mutex is shared by
            // reference, so it must outlive the last command a board handles.
            rack.Board(i).SetCommandHook([file, prefix, &recordMutex](const QString& command) {
                std::lock_guard lock(recordMutex);
                // The whole line goes out in one write under the lock, so lines of different
                // boards cannot mix.
                file->write(prefix + command.toLatin1() + '\n');
                // Flushed after each command so that a test can read the file while the simulator
                // runs.
                file->flush();
            });
        }
    }
    // On failure the rack has already stopped the boards that did start, so there is nothing to
    // undo here. For three boards with the default prefix the message names SIM1..3.
    if (!rack.Start()) {
        std::fprintf(stderr, "cannot start the simulated board%s %s\n", several ? "s" : "",
                     qPrintable(several ? rackOptions.namePrefix + QStringLiteral("1..") +
                                              QString::number(rack.Count())
                                        : boards.first().portName));
        return 1;
    }
    // Once every board is there, one line each: a reader of the first finds all links.
    for (int i = 0; i < rack.Count(); ++i) {
        const CSimBoard& board = rack.Board(i);
        const QString& serial = rack.Options(i).serialNumber;
        // The serial part appears only for a board that has one, so a reader of these lines must
        // treat it as optional.
        std::printf("%s -> %s (pty %s)%s\n", qPrintable(rack.Options(i).portName),
                    qPrintable(board.LinkPath()), qPrintable(board.SlavePath()),
                    serial.isEmpty() ? "" : qPrintable(QStringLiteral(" serial ") + serial));
    }
    // Stdout is fully buffered when it goes to a pipe; without the flush a parent process waiting
    // for these lines would not see them.
    std::fflush(stdout);

    // A board that unplugged itself is gone for good: once all are, end like
    // pulled adapters.
    QTimer watch;
    // Polls from the main thread whether any board still runs. One unplugged board among several
    // does not end the program; the last one does.
    QObject::connect(&watch, &QTimer::timeout, &app, [&rack] {
        if (!rack.IsAnyRunning()) {
            qCInfo(lcSimMain) << "unplugged";
            QCoreApplication::quit();
        }
    });
    // The program therefore ends within about 100 ms of the last unplugging, as long as the event
    // loop is not held up.
    watch.start(100);

    QTimer status;
    // Reports the simulated values without sensor noise, so the flow can differ slightly from what
    // the board streams.
    QObject::connect(&status, &QTimer::timeout, &app, [&rack, several] {
        for (int i = 0; i < rack.Count(); ++i) {
            const CSimBoard& board = rack.Board(i);
            // The four-argument form of arg fills all places in one pass, so inserted text is not
            // searched for place markers again.
            QString line = QStringLiteral("flow %1 ml/min, pressure %2 bar, regulation %3 %4")
                               .arg(QString::number(board.Flow(), 'f', 3),
                                    QString::number(board.Pressure(), 'f', 3),
                                    QString::number(board.RegulationType()),
                                    board.IsRegulating() ? QStringLiteral("running")
                                                         : QStringLiteral("stopped"));
            if (several)
                line.prepend(rack.Options(i).portName + QStringLiteral(": "));
            qCInfo(lcSimMain).noquote() << line;
        }
    });
    // The first status line comes after ten seconds, not at once.
    status.start(10000);

    const int rc = app.exec();
    // Stopped explicitly rather than left to the rack's destructor: recordMutex is declared after
    // rack and is destroyed before it, so the boards have to be stopped while their hooks can
    // still lock it.
    rack.Stop();
    return rc;
}
