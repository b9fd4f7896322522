/*
 * Decides the program's mode from the raw arguments and builds the options that the parsers of the
 * modes share. ModeOf works on plain C strings, so it can run before an application object exists;
 * the chosen mode then parses the same arguments again with its own option list. BoardPorts turns
 * the --port values into checked pairs for the window, --headless and --run alike, and ShowInfo
 * prints the help or the version and ends the process.
 */
#include "programs/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstring>

#include "api/ApiService.h"
#include "record/ExportCommandLine.h"
#include "settings/Version.h"

namespace {

bool Is(const char* argument, const char* option) {
    return std::strcmp(argument, option) == 0;
}

// Matches "--run" and "--run=file" but not "--runner". Reading argument[n] stays within the
// string: the first n characters were equal, so at worst it is the terminating zero.
bool IsWithValue(const char* argument, const char* option) {
    const std::size_t n = std::strlen(option);
    return std::strncmp(argument, option, n) == 0 && (argument[n] == '\0' || argument[n] == '=');
}

}  // namespace

// Help returns from inside the loop, so it wins wherever it stands. The other modes are only noted
// there and ranked afterwards, so the order of the arguments does not matter: "--headless --run=a"
// and "--run=a --headless" both give Run.
CommandLine::Mode CommandLine::ModeOf(int argc, char* argv[]) {
    bool headless = false, run = false, exportSession = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Help first: whatever else is asked, nothing starts.
        if (Is(a, "--help") || Is(a, "-h") || Is(a, "-?") || Is(a, "--help-all"))
            return Mode::Help;
        version = version || Is(a, "--version") || Is(a, "-v");
        exportSession = exportSession || IsWithValue(a, "--export");
        run = run || IsWithValue(a, "--run");
        headless = headless || Is(a, "--headless");
    }
    if (version)
        return Mode::Version;
    // The order the program has always decided in.
    if (exportSession)
        return Mode::Export;
    if (run)
        return Mode::Run;
    if (headless)
        return Mode::Headless;
    return Mode::Window;
}

QCommandLineOption CommandLine::Headless() {
    return {
        QStringLiteral("headless"),
        QStringLiteral("Run without a window: the board, the record and the automation "
                       "interface only. SIGTERM or Ctrl+C switches the board off and ends it.")};
}

QCommandLineOption CommandLine::Port() {
    return {QStringLiteral("port"),
            QStringLiteral("The board's port as the port list shows it (SIM1, ttyACM0); the "
                           "window connects to it at start instead of the remembered one. "
                           "Given several times, one board each; name=port names the board "
                           "(--port left=SIM1 --port right=SIM2)."),
            QStringLiteral("[board=]port")};
}

// All or nothing: the first bad value drops the pairs already read. No values at all also give an
// empty list, but leave error untouched, so a caller tells the two apart by the error text and
// should pass in an empty string.
QList<BoardPort> CommandLine::BoardPorts(const QStringList& values, QString* error) {
    QList<BoardPort> ports;
    for (const QString& value : values) {
        BoardPort port;
        // Only the first "=" separates: "left=a=b" gives the board "left" and the port "a=b".
        const qsizetype equals = value.indexOf(u'=');
        if (equals >= 0) {
            port.board = value.left(equals).trimmed();
            port.port = value.mid(equals + 1).trimmed();
            if (port.board.isEmpty()) {
                if (error)
                    *error = QStringLiteral(
                                 "--port %1: the board's name before \"=\" is empty; "
                                 "write --port name=port or --port port")
                                 .arg(value);
                return {};
            }
        } else {
            port.port = value.trimmed();
        }
        if (port.port.isEmpty()) {
            if (error)
                *error = QStringLiteral(
                             "--port %1: no port given; write --port name=port or "
                             "--port port")
                             .arg(value);
            return {};
        }
        for (const BoardPort& earlier : ports) {
            // Ports are compared exactly, names without regard to case: "a=SIM1" with "A=SIM2" is
            // refused for the name. Boards without a name do not clash with each other, so "SIM1"
            // with "SIM2" passes.
            if (earlier.port == port.port ||
                (!port.board.isEmpty() &&
                 earlier.board.compare(port.board, Qt::CaseInsensitive) == 0)) {
                if (error)
                    *error = QStringLiteral(
                                 "--port %1: that %2 is given twice; give each board "
                                 "its own port and name")
                                 .arg(value, earlier.port == port.port ? QStringLiteral("port")
                                                                       : QStringLiteral("name"));
                return {};
            }
        }
        ports << port;
    }
    return ports;
}

QCommandLineOption CommandLine::Api() {
    return {QStringLiteral("api"),
            QStringLiteral("Start the automation interface for this run (window or --headless).")};
}

// The last argument is the value a parser returns when the option is absent, while isSet stays
// false. RunHeadless relies on it: it converts the value without asking isSet, and an empty text
// would be refused as a bad number. The help text spells the default out itself, so a change of
// kDefaultPort has to be carried into it.
QCommandLineOption CommandLine::ApiPort() {
    return {QStringLiteral("api-port"),
            QStringLiteral("Port of the automation interface (default 7464; 0: a free one, "
                           "printed as API PORT n)."),
            QStringLiteral("n"), QString::number(IApiService::kDefaultPort)};
}

QCommandLineOption CommandLine::Run() {
    return {QStringLiteral("run"),
            QStringLiteral("Run the protocol in <file> without a window, then switch everything "
                           "off. Needs --port."),
            QStringLiteral("file")};
}

QCommandLineOption CommandLine::Quiet() {
    return {QStringLiteral("quiet"),
            QStringLiteral("With --run: print only the start and the end, also on a terminal "
                           "(no step, no countdown of a wait).")};
}

QList<BoardPort> CommandLine::WindowPorts(const QStringList& arguments, QString* error) {
    QCommandLineParser parser;
    const QCommandLineOption port = Port();
    parser.addOption(port);
    // The window's other options are unknown to this parser and make parse return false; the
    // --port values are collected all the same.
    parser.parse(arguments);
    return BoardPorts(parser.values(port), error);
}

QCommandLineOption CommandLine::Steps() {
    return {QStringLiteral("steps"),
            QStringLiteral("With --run into a file or a pipe: print each step as it starts, one "
                           "line each (a terminal always gets them).")};
}

// RunHeadless ends with an error on an option outside this list, so one that the mode is to read
// has to be added here.
QList<QCommandLineOption> CommandLine::HeadlessOptions() {
    return {Headless(), Port(), Api(), ApiPort()};
}

// The protocol run refuses other options as wrong usage: "--run f --port SIM1 --api" does not
// start.
QList<QCommandLineOption> CommandLine::RunOptions() {
    return {Run(), Port(), Quiet(), Steps()};
}

// PV_PRODUCT_NAME must be a string literal, since it is joined to the text at compile time. The
// exit codes are written out by hand and have to follow the values the modes return.
QString CommandLine::Description() {
    return QStringLiteral(
        PV_PRODUCT_NAME
        ": the control program of the Pulsaverde2 pump board.\n"
        "\n"
        "Modes:\n"
        "  pulsaverde [--port name] [--api] [--api-port n]\n"
        "      the window\n"
        "  pulsaverde --headless [--port name] [--api] [--api-port n]\n"
        "      without a window (no display needed)\n"
        "  pulsaverde --run file --port [board=]port [--port board=port ...] [--quiet | --steps]\n"
        "      runs one protocol without a window, on the first --port's board and the\n"
        "      boards its steps name; exit codes: 0 completed, 2 wrong command\n"
        "      line, 3 refused (nothing sent), 4 aborted, 5 an alarm switched all off,\n"
        "      6 board lost, 7 no board on that port\n"
        "  pulsaverde --export SESSION --csv OUT [--from T] [--to T] [--separator S]\n"
        "             [--decimal D] [--time BASE]\n"
        "      a session record as CSV; exit codes: 0 written, 1 failed, 2 wrong command line");
}

int CommandLine::ShowInfo(int argc, char* argv[], Mode mode) {
    // The parser takes the program's name and version for its output from the application object,
    // so both are set before anything is shown.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PV_PRODUCT_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(Description());
    parser.addHelpOption();
    parser.addVersionOption();
    // The options are added only to be listed; the arguments are not parsed here, so a mistake
    // elsewhere on the command line cannot keep the help from showing.
    parser.addOptions({Headless(), Port(), Api(), ApiPort(), Run(), Quiet(), Steps()});
    parser.addOptions(ExportCommandLine::All());
    if (mode == Mode::Version)
        parser.showVersion();  // exits 0
    // Like showVersion, this ends the process itself, so no return statement follows.
    parser.showHelp(0);
}
