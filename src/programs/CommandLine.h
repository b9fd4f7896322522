#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

class QCommandLineParser;

// One --port: the port, and the name the user gives its board (empty: the
// name kept for the board found there).
struct BoardPort {
    QString board;
    QString port;
};

// The program's one command line: its modes and every option, described once.
// The mode is decided before any application object exists, since only the
// window needs a display; --help and --version never need one.
class CommandLine {
public:
    enum class Mode { Window, Headless, Run, Export, Help, Version };

    static Mode ModeOf(int argc, char* argv[]);

    // Prints the help (every mode and its options) or the version to standard
    // output, without a display. Returns the exit code.
    static int ShowInfo(int argc, char* argv[], Mode mode);

    static QCommandLineOption Headless();
    static QCommandLineOption Port();
    static QCommandLineOption Api();
    static QCommandLineOption ApiPort();
    static QCommandLineOption Run();
    static QCommandLineOption Quiet();
    static QCommandLineOption Steps();
    // The lab network (window and --headless).
    static QCommandLineOption LabBroker();
    static QCommandLineOption LabNode();
    static QCommandLineOption LabCa();
    static QCommandLineOption LabCert();
    static QCommandLineOption LabKey();
    static QCommandLineOption LabUser();
    static QCommandLineOption LabPasswordFile();
    static QCommandLineOption LabOperators();
    static QCommandLineOption LabKeepAlive();
    static QList<QCommandLineOption> LabOptions();

    // Each mode's own options, for that mode's parser.
    static QList<QCommandLineOption> HeadlessOptions();
    static QList<QCommandLineOption> RunOptions();

    // The values of every --port ("SIM1", "left=SIM1"), in order. Empty with
    // the reason in error for an empty name or port, or one given twice.
    static QList<BoardPort> BoardPorts(const QStringList& values, QString* error);
    // The window's --port options, empty when none is given; the window's
    // other options (the display's, Qt's own) are left alone.
    static QList<BoardPort> WindowPorts(const QStringList& arguments, QString* error);

    // The help's text: each mode with its options, and the exit codes.
    static QString Description();
};
