#include "programs/ProtocolCli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "core/ProtocolBinding.h"
#include "core/SessionBinding.h"
#include "link/PortNames.h"
#include "programs/CommandLine.h"
#include "programs/ProcessSignals.h"
#include "programs/RunProgress.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"

Q_LOGGING_CATEGORY(lcCli, "pulsaverde.cli", QtInfoMsg)

namespace ProtocolCli {
namespace {

// The switch-off at the end waits this long for the link at most.
constexpr int kEndTimeoutMs = 10000;
// How often a waiting wait until's line is brought up to date.
constexpr int kWaitDisplayMs = 250;

// Flushed line by line, so that a reader on a pipe sees each line when it is printed and not when
// the buffer fills.
void Print(std::FILE* stream, const QString& line) {
    std::fputs(qUtf8Printable(line), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
void Err(const QString& line) {
    Print(stderr, line);
}

// Without duplicates, so that two conditions on the same quantity send one StreamOn and count as
// one reply to wait for.
void AddKind(QList<SensorKind>& kinds, SensorKind kind) {
    if (kind != SensorKind::None && !kinds.contains(kind))
        kinds.append(kind);
}

// The first ask step, empty when there is none.
StepPath FindAsk(const std::vector<ProtocolStep>& steps) {
    for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
        if (steps[i].type == ProtocolStep::Type::Ask)
            return {i};
        if (steps[i].type == ProtocolStep::Type::Repeat) {
            StepPath inner = FindAsk(steps[i].steps);
            if (!inner.isEmpty()) {
                // inner counts from the repeat's own steps, so the repeat's index goes in front.
                // An ask that is second inside the third top-level step comes back as {1} and
                // leaves as {2, 1}.
                inner.prepend(i);
                return inner;
            }
        }
    }
    return {};
}

int CodeOf(ProtocolRunner::Outcome outcome) {
    switch (outcome) {
        case ProtocolRunner::Outcome::Completed:
            return kCompleted;
        case ProtocolRunner::Outcome::Aborted:
            return kAborted;
        case ProtocolRunner::Outcome::AllOff:
            return kAllOff;
        case ProtocolRunner::Outcome::BoardLost:
            return kBoardLost;
    }
    // An outcome the switch does not name counts as aborted, never as completed.
    return kAborted;
}

QString CodeWord(int code) {
    switch (code) {
        case kCompleted:
            return QStringLiteral("Completed");
        case kRefused:
            return QStringLiteral("Refused");
        case kAllOff:
            return QStringLiteral("All off");
        case kBoardLost:
            return QStringLiteral("Board lost");
        case kNoBoard:
            return QStringLiteral("No board");
        default:
            return QStringLiteral("Aborted");
    }
}

// One run on the boards' cores, the first --port's board its own: its runner
// drives the boards the steps name (each through its own gate), and every
// board is switched off at the end. Each core ends its runner and its
// session record before its link.
class Session {
public:
    Session(QCoreApplication& app, Protocol protocol, RunProgress& progress)
        : m_app(app), m_progress(progress), m_protocol(std::move(protocol)) {}
    ~Session() {
        for (Board& board : m_boards)
            board.core->Link().SetNotifier(nullptr);
    }

    // A board on port, named name (empty: the name the rack gives it). False,
    // with the reason, for a name the rack refuses.
    bool AddBoard(const QString& name, const QString& port, QString* error);

    void Begin();
    void OnSignal(int signal);
    int Code() const { return m_code; }

private:
    // Moves forward only: Connecting, Preparing, Running, Ending. Ending can follow any of the
    // others and is final, so callbacks that come late find it and do nothing.
    enum class Phase { Connecting, Preparing, Running, Ending };

    // What a connect that failed said, for the message.
    struct ConnectError : IConnectNotifier {
        void ShowConnectError(const QString& message) override { text = message; }
        QString text;
    };
    struct Board {
        Instrument* core = nullptr;
        std::unique_ptr<ConnectError> connectError;
    };

    Instrument& Own() { return *m_boards.front().core; }
    ProtocolRunner& Runner() { return Own().Runner(); }
    bool Several() const { return m_boards.size() > 1; }
    // "right on SIM2", or the port alone when the run has one board.
    QString Where(const Instrument& core) const;
    void OnConnected(Board& board, bool ok);
    void Prepare();
    void StartRun();
    void OnPortLost(Instrument& core, const QString& name);
    void OnAllOffRequested(Instrument& core, const QString& why);
    void End(int code, const QString& reason);

    QCoreApplication& m_app;
    RunProgress& m_progress;
    Protocol m_protocol;
    BoardRack m_rack;  // loads the safety limits and the alarm rules of each
    std::vector<Board> m_boards;
    Phase m_phase = Phase::Connecting;
    int m_code = kAborted;
    int m_pendingConnects = 0;
    int m_pendingStreams = 0;
    int m_pendingSwitchOffs = 0;
    // Last, so it goes first: continuations waiting on it are dropped before
    // the objects they use.
    QObject m_context;
};

bool Session::AddBoard(const QString& name, const QString& port, QString* error) {
    Instrument* core = m_rack.Add(name, error);
    if (core == nullptr)
        return false;
    Board board;
    board.core = core;
    board.connectError = std::make_unique<ConnectError>();
    core->Link().portName = port;
    core->Link().SetNotifier(board.connectError.get());
    m_boards.push_back(std::move(board));
    return true;
}

QString Session::Where(const Instrument& core) const {
    const QString port = core.Link().portName;
    return Several() ? QStringLiteral("%1 on %2").arg(core.Name(), port) : port;
}

void Session::Begin() {
    for (Board& board : m_boards) {
        Instrument& core = *board.core;
        QObject::connect(&core.Session(), &SessionBinding::recordingFailed, &m_context,
                         [this](const QString& message) {
                             m_progress.ClearLine();
                             Err(message);
                         });
        QObject::connect(&core.Link(), &CDeviceLink::portLost, &m_context,
                         [this, &core](const QString& name) { OnPortLost(core, name); });
        QObject::connect(&core.Gate(), &CommandGate::protocolAbortRequested, &m_context,
                         [this, &core](const QString& why) { OnAllOffRequested(core, why); });
        QObject::connect(&core.Alarms(), &AlarmMonitor::alarmRaised, &m_context,
                         [this, &core](const SafetyAlarm& alarm) {
                             m_progress.ClearLine();
                             const QString on =
                                 Several() ? QStringLiteral(" on ") + core.Name() : QString();
                             Err(QStringLiteral("Alarm (%1)%2: %3")
                                     .arg(AlarmActionName(alarm.action), on, alarm.text));
                         });
    }
    ProtocolRunner& runner = Runner();
    QObject::connect(&runner, &ProtocolRunner::stepStarted, &m_context,
                     [this](const StepPath& path, qint64, qint64 actualMs) {
                         m_progress.StepStarted(Runner().CurrentProtocol().steps, path, actualMs);
                     });
    QObject::connect(&runner, &ProtocolRunner::started, &m_context, [this] {
        m_progress.Started(Runner().CurrentProtocol());
        if (m_progress.GetMode() != RunProgress::Mode::Terminal)
            return;
        auto* timer = new QTimer(&m_context);
        timer->setInterval(kWaitDisplayMs);
        QObject::connect(timer, &QTimer::timeout, &m_context, [this] {
            if (m_phase == Phase::Running)
                m_progress.Waiting(Runner().CurrentWait());
        });
        timer->start();
    });
    // Queued: a run that an all-off ends finishes before that all-off has
    // gone to the link, and the port must not close ahead of it.
    QObject::connect(
        &runner, &ProtocolRunner::finished, &m_context,
        [this](ProtocolRunner::Outcome outcome, const QString& reason) {
            End(CodeOf(outcome), reason);
        },
        Qt::QueuedConnection);
    QStringList ports;
    for (const Board& board : m_boards)
        ports << Where(*board.core);
    m_progress.Detail(QStringLiteral("Connecting to %1 ...").arg(ports.join(QStringLiteral(", "))));
    m_pendingConnects = static_cast<int>(m_boards.size());
    for (Board& board : m_boards) {
        board.core->Link().Connect().then(&m_context,
                                          [this, &board](bool ok) { OnConnected(board, ok); });
    }
}

void Session::OnConnected(Board& board, bool ok) {
    if (m_phase != Phase::Connecting)
        return;
    const CDeviceLink& link = board.core->Link();
    if (!ok) {
        QString why = board.connectError->text;
        why.replace(u'\n', u' ');
        End(kNoBoard, QStringLiteral("No board answered on %1 (%2). Check that the board is "
                                     "plugged in and powered, and that the port is right.")
                          .arg(link.portName, why.isEmpty() ? QStringLiteral("no answer") : why));
        return;
    }
    m_progress.Detail(Several() ? QStringLiteral("Connected to %1, firmware %2")
                                      .arg(Where(*board.core))
                                      .arg(link.firmwareDate)
                                : QStringLiteral("Connected, firmware %1").arg(link.firmwareDate));
    if (--m_pendingConnects == 0)
        Prepare();
}

void Session::Prepare() {
    // The quantities the conditions read, on the boards the steps name; a
    // name no board has is left to the check, which refuses it.
    std::vector<std::pair<Instrument*, SensorKind>> streams;
    std::function<void(const std::vector<ProtocolStep>&)> collect =
        [&](const std::vector<ProtocolStep>& steps) {
            for (const ProtocolStep& step : steps) {
                QList<SensorKind> kinds;
                if (step.type == ProtocolStep::Type::WaitUntil)
                    AddKind(kinds, step.condition.quantity);
                if (step.type == ProtocolStep::Type::Repeat && step.until)
                    AddKind(kinds, step.until->quantity);
                Instrument* core = step.board.isEmpty() ? &Own() : m_rack.Find(step.board);
                for (SensorKind kind : std::as_const(kinds)) {
                    const std::pair<Instrument*, SensorKind> stream{core, kind};
                    if (core && std::find(streams.begin(), streams.end(), stream) == streams.end())
                        streams.push_back(stream);
                }
                collect(step.steps);
            }
        };
    collect(m_protocol.steps);
    m_phase = Phase::Preparing;
    if (streams.empty()) {
        StartRun();
        return;
    }
    // A stream the board refuses stays out of the context; the check then
    // names the condition that needs it.
    m_pendingStreams = static_cast<int>(streams.size());
    for (const auto& [core, kind] : streams) {
        BoardCommand command;
        command.op = BoardCommand::Op::StreamOn;
        command.kind = kind;
        Verdict verdict;
        core->Gate()
            .SubmitForReply(command, CommandSource::Protocol, QStringLiteral("protocol"), verdict)
            .then(&m_context, [this](ReplyStatus) {
                if (--m_pendingStreams == 0)
                    StartRun();
            });
    }
}

void Session::StartRun() {
    if (m_phase != Phase::Preparing)
        return;
    const ProtocolContext context = Own().Protocols().Context();
    m_phase = Phase::Running;
    QString error;
    // A protocol without timed steps may end inside Start; End has run then.
    if (!Runner().Start(m_protocol, context, &error))
        End(kRefused, error);
}

void Session::OnPortLost(Instrument& core, const QString& name) {
    if (m_phase == Phase::Ending)
        return;
    if (m_phase == Phase::Running) {
        // The binding ends a run that uses the board; one that does not goes on.
        if (Runner().IsActive() && !Runner().Uses(core.Gate())) {
            m_progress.ClearLine();
            Err(QStringLiteral("The connection to %1 was lost; the protocol does not use it.")
                    .arg(Where(core)));
        }
        return;
    }
    End(kBoardLost, QStringLiteral("The connection to the board on %1 was lost.").arg(name));
}

void Session::OnAllOffRequested(Instrument& core, const QString& why) {
    // Every connect starts with all off; that one ends nothing.
    if (m_phase == Phase::Ending || m_phase == Phase::Connecting)
        return;
    // During the run the binding ends it, for the run's own board and every
    // other one it uses.
    if (m_phase == Phase::Running)
        return;
    // A lost port raises its alarm before the loss itself reaches OnPortLost.
    const bool lost = !core.Link().IsConnected();
    End(lost ? kBoardLost : kAllOff, why);
}

void Session::OnSignal(int signal) {
    if (m_phase == Phase::Ending)
        return;  // already switching off
    const QString name =
        signal == SIGINT ? QStringLiteral("Ctrl+C (SIGINT)") : QStringLiteral("SIGTERM");
    if (Runner().IsActive()) {
        Runner().Abort(QStringLiteral("Interrupted by %1.").arg(name));
        return;
    }
    End(kAborted, QStringLiteral("Interrupted by %1 before the protocol started.").arg(name));
}

void Session::End(int code, const QString& reason) {
    if (m_phase == Phase::Ending)
        return;
    m_phase = Phase::Ending;
    m_code = code;
    const QString line =
        reason.isEmpty() ? CodeWord(code) : CodeWord(code) + QStringLiteral(": ") + reason;
    if (code == kCompleted) {
        m_progress.Line(line);
    } else {
        m_progress.ClearLine();
        Err(line);
    }
    // As the window's close does, on every board: streams off, pumps off,
    // port closed; the program ends once each link has served that.
    QTimer::singleShot(kEndTimeoutMs, &m_context, [this] {
        qCWarning(lcCli) << "the link did not finish the switch-off in time";
        m_app.exit(m_code);
    });
    m_pendingSwitchOffs = static_cast<int>(m_boards.size());
    for (Board& board : m_boards) {
        board.core->Link().Disconnect().then(&m_context, [this] {
            if (--m_pendingSwitchOffs == 0)
                m_app.exit(m_code);
        });
    }
}

}  // namespace

int Run(QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(CommandLine::Description());
    parser.addHelpOption();
    const QCommandLineOption runOption = CommandLine::Run();
    const QCommandLineOption portOption = CommandLine::Port();
    parser.addOptions(CommandLine::RunOptions());
    const QString usage =
        QStringLiteral("Usage: pulsaverde --run FILE --port [BOARD=]PORT [--port BOARD=PORT ...]");
    if (!parser.parse(app.arguments())) {
        Err(parser.errorText() + u'\n' + usage);
        return kUsage;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.value(runOption).isEmpty() || parser.value(portOption).isEmpty() ||
        !parser.positionalArguments().isEmpty()) {
        Err(QStringLiteral("Give the protocol file and the port.\n") + usage);
        return kUsage;
    }

    // The first --port is the run's own board; steps name the others.
    QString portError;
    const QList<BoardPort> wanted = CommandLine::BoardPorts(parser.values(portOption), &portError);
    for (const BoardPort& board : wanted) {
        // A name the rack would refuse, before anything is opened.
        if (const QString problem = BoardRack().NameProblem(board.board);
            !board.board.isEmpty() && !problem.isEmpty()) {
            portError = QStringLiteral("--port %1=%2: %3").arg(board.board, board.port, problem);
            break;
        }
    }
    if (!portError.isEmpty()) {
        Err(portError + u'\n' + usage);
        return kUsage;
    }

    // The steps and the outcome are printed here; the runner's own trace would
    // say it all twice (QT_LOGGING_RULES still brings it back).
    QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.protocol.info=false"));

    ProtocolFile::LoadResult loaded = ProtocolFile::Load(parser.value(runOption));
    if (!loaded.protocol) {
        Err(QStringLiteral("Refused: ") + loaded.error);
        return kRefused;
    }
    // Refused before anything runs: nobody could answer it halfway through.
    const StepPath ask = FindAsk(loaded.protocol->steps);
    if (!ask.isEmpty()) {
        Err(QStringLiteral("Refused: %1 asks a question, which needs the window; remove the ask "
                           "step or run the protocol on the Protocol page.")
                .arg(DescribePath(loaded.protocol->steps, ask)));
        return kRefused;
    }

    // The listed spelling: device names are case-sensitive.
    const QStringList ports = AvailablePortNames();
    QList<BoardPort> found;
    for (const BoardPort& board : wanted) {
        QString port = ports.contains(board.port) ? board.port : QString();
        for (int i = 0; port.isEmpty() && i < ports.size(); ++i) {
            if (ports[i].compare(board.port, Qt::CaseInsensitive) == 0)
                port = ports[i];
        }
        if (port.isEmpty()) {
            Err(QStringLiteral("No board: there is no port %1 (ports now: %2). Plug the board in, "
                               "or start pulsaverde-sim for SIM1, and give the name as the port "
                               "list shows it.")
                    .arg(board.port, ports.isEmpty() ? QStringLiteral("none") : ports.join(u", ")));
            return kNoBoard;
        }
        found << BoardPort{board.board, port};
    }

    ProcessSignals processSignals;
    if (!processSignals.Watch()) {
        Err(QStringLiteral("Cannot watch for Ctrl+C: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return kAborted;
    }
    RunProgress progress(
        RunProgress::ModeFor(parser.isSet(CommandLine::Quiet()), ::isatty(STDOUT_FILENO) == 1,
                             parser.isSet(CommandLine::Steps())),
        [](const QByteArray& bytes) {
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
            std::fflush(stdout);
        });
    Session session(app, std::move(*loaded.protocol), progress);
    for (const BoardPort& board : std::as_const(found)) {
        QString error;
        if (!session.AddBoard(board.board, board.port, &error)) {
            Err(QStringLiteral("--port %1=%2: %3\n").arg(board.board, board.port, error) + usage);
            return kUsage;
        }
    }
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &processSignals,
                     [&session](int signal) { session.OnSignal(signal); });
    QTimer::singleShot(0, &processSignals, [&session] { session.Begin(); });
    app.exec();
    return session.Code();
}

}  // namespace ProtocolCli
