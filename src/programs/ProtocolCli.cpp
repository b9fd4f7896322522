/*
 * Runs one protocol file on a board without a window and turns the outcome into an exit code. Run
 * checks the command line, the file and the port name, in that order, before a Session touches the
 * board. The Session then works through callbacks in the event loop: connect, switch on the
 * streams the conditions read, start the runner, and finish in End. A signal, a lost port, an
 * all-off and the runner's own finish may each want to end the session; m_phase decides which of
 * them still counts. Errors go to stderr, progress and a completed run to RunProgress.
 */
#include "programs/ProtocolCli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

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

// The quantities the protocol's conditions read.
void CollectStreams(const std::vector<ProtocolStep>& steps, QList<SensorKind>& kinds) {
    for (const ProtocolStep& step : steps) {
        if (step.type == ProtocolStep::Type::WaitUntil)
            AddKind(kinds, step.condition.quantity);
        if (step.type == ProtocolStep::Type::Repeat) {
            // until is optional: a repeat without it reads no quantity itself, but the steps
            // inside it still may.
            if (step.until)
                AddKind(kinds, step.until->quantity);
            CollectStreams(step.steps, kinds);
        }
    }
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

// One run on the board's core (link, gate, alarms, the session record and the
// runner, which the core ends before its link).
class Session : public IConnectNotifier {
public:
    Session(QCoreApplication& app, Protocol protocol, const QString& port, RunProgress& progress)
        : m_app(app),
          m_progress(progress),
          m_protocol(std::move(protocol)),
          m_link(m_instrument.Link()),
          m_gate(m_instrument.Gate()),
          m_monitor(m_instrument.Alarms()),
          m_runner(m_instrument.Runner()),
          m_record(m_instrument.Session()) {
        // Connect takes no port argument, so the name has to be in the link before Begin runs.
        m_link.portName = port;
        m_link.SetNotifier(this);
    }
    // The link lives in m_instrument, which is still whole here; once the members start to go, the
    // link must not call back into this object.
    ~Session() override { m_link.SetNotifier(nullptr); }

    void Begin();
    void OnSignal(int signal);
    int Code() const { return m_code; }

    // Kept instead of shown, so that OnConnected can put it into its one line about the failure.
    void ShowConnectError(const QString& text) override { m_connectError = text; }

private:
    // Moves forward only: Connecting, Preparing, Running, Ending. Ending can follow any of the
    // others and is final, so callbacks that come late find it and do nothing.
    enum class Phase { Connecting, Preparing, Running, Ending };

    void OnConnected(bool ok);
    void StartRun();
    void OnPortLost(const QString& name);
    void OnAllOffRequested(const QString& why);
    void End(int code, const QString& reason);

    QCoreApplication& m_app;
    RunProgress& m_progress;
    Protocol m_protocol;
    Instrument m_instrument;  // loads the safety limits and the alarm rules
    // These references point into m_instrument, which must stay declared above them, since members
    // are initialised in the order of declaration.
    CDeviceLink& m_link;
    CommandGate& m_gate;
    AlarmMonitor& m_monitor;
    ProtocolRunner& m_runner;
    SessionBinding& m_record;  // the run goes into the session record
    Phase m_phase = Phase::Connecting;
    // Stands until End sets another, so a loop that stops without End does not report success.
    int m_code = kAborted;
    // StreamOn replies still to come; the one that brings it to 0 starts the run.
    int m_pendingStreams = 0;
    QString m_connectError;
    // Last, so it goes first: continuations waiting on it are dropped before
    // the objects they use.
    QObject m_context;
};

void Session::Begin() {
    QObject::connect(&m_record, &SessionBinding::recordingFailed, &m_context,
                     [this](const QString& message) {
                         m_progress.ClearLine();
                         Err(message);
                     });
    QObject::connect(&m_link, &CDeviceLink::portLost, &m_context,
                     [this](const QString& name) { OnPortLost(name); });
    QObject::connect(&m_gate, &CommandGate::protocolAbortRequested, &m_context,
                     [this](const QString& why) { OnAllOffRequested(why); });
    QObject::connect(
        &m_monitor, &AlarmMonitor::alarmRaised, &m_context, [this](const SafetyAlarm& alarm) {
            m_progress.ClearLine();
            Err(QStringLiteral("Alarm (%1): %2").arg(AlarmActionName(alarm.action), alarm.text));
        });
    QObject::connect(&m_runner, &ProtocolRunner::stepStarted, &m_context,
                     [this](const StepPath& path, qint64, qint64 actualMs) {
                         m_progress.StepStarted(m_runner.CurrentProtocol().steps, path, actualMs);
                     });
    QObject::connect(&m_runner, &ProtocolRunner::started, &m_context, [this] {
        m_progress.Started(m_runner.CurrentProtocol());
        // Only a terminal line can be rewritten in place, so the other modes need no timer.
        if (m_progress.GetMode() != RunProgress::Mode::Terminal)
            return;
        auto* timer = new QTimer(&m_context);
        timer->setInterval(kWaitDisplayMs);
        QObject::connect(timer, &QTimer::timeout, &m_context, [this] {
            // The timer ticks on after the run, so the phase check keeps a waiting line from being
            // drawn over the outcome.
            if (m_phase == Phase::Running)
                m_progress.Waiting(m_runner.CurrentWait());
        });
        timer->start();
    });
    // Queued: a run that an all-off ends finishes before that all-off has
    // gone to the link, and the port must not close ahead of it.
    QObject::connect(
        &m_runner, &ProtocolRunner::finished, &m_context,
        [this](ProtocolRunner::Outcome outcome, const QString& reason) {
            End(CodeOf(outcome), reason);
        },
        Qt::QueuedConnection);
    m_progress.Detail(QStringLiteral("Connecting to %1 ...").arg(m_link.portName));
    m_link.Connect().then(&m_context, [this](bool ok) { OnConnected(ok); });
}

void Session::OnConnected(bool ok) {
    // A signal or a lost port may have ended the session during the connect; its late result must
    // not start anything.
    if (m_phase != Phase::Connecting)
        return;
    if (!ok) {
        // Line breaks become spaces because the text goes between brackets in a single line.
        QString why = m_connectError;
        why.replace(u'\n', u' ');
        End(kNoBoard, QStringLiteral("No board answered on %1 (%2). Check that the board is "
                                     "plugged in and powered, and that the port is right.")
                          .arg(m_link.portName, why.isEmpty() ? QStringLiteral("no answer") : why));
        return;
    }
    m_progress.Detail(QStringLiteral("Connected, firmware %1").arg(m_link.firmwareDate));

    QList<SensorKind> kinds;
    CollectStreams(m_protocol.steps, kinds);
    m_phase = Phase::Preparing;
    if (kinds.isEmpty()) {
        StartRun();
        return;
    }
    // A stream the board refuses stays out of the context; the check then
    // names the condition that needs it.
    m_pendingStreams = static_cast<int>(kinds.size());
    // The count is complete before the first command goes out: with two kinds it falls from 2 to 1
    // to 0. Counting up while sending could reach 0 after the first reply and start the run
    // without the second stream.
    for (SensorKind kind : kinds) {
        BoardCommand command;
        command.op = BoardCommand::Op::StreamOn;
        command.kind = kind;
        Verdict verdict;
        m_gate.SubmitForReply(command, CommandSource::Protocol, QStringLiteral("protocol"), verdict)
            .then(&m_context, [this](ReplyStatus) {
                // The status is not looked at: a failed reply must count too, or the count would
                // never reach 0 and the run would never start.
                if (--m_pendingStreams == 0)
                    StartRun();
            });
    }
}

void Session::StartRun() {
    // The last reply may come after a signal or an all-off has ended the session.
    if (m_phase != Phase::Preparing)
        return;
    // Taken after the last reply, since the check in Start depends on which streams came on.
    const ProtocolContext context = m_instrument.Protocols().Context();
    // Set before Start, so that an all-off raised from inside it is passed to the runner and does
    // not end the session around it.
    m_phase = Phase::Running;
    QString error;
    // A protocol without timed steps may end inside Start; End has run then.
    if (!m_runner.Start(m_protocol, context, &error))
        End(kRefused, error);
}

void Session::OnPortLost(const QString& name) {
    if (m_phase == Phase::Ending)
        return;
    // An active runner is told first and ends the run itself; its finished signal then brings
    // outcome and reason to End. Calling End here as well would print a result before the runner
    // had given its own.
    if (m_runner.IsActive()) {
        m_runner.OnBoardLost();
        return;
    }
    End(kBoardLost, QStringLiteral("The connection to the board on %1 was lost.").arg(name));
}

void Session::OnAllOffRequested(const QString& why) {
    // Every connect starts with all off; that one ends nothing.
    if (m_phase == Phase::Ending || m_phase == Phase::Connecting)
        return;
    // A lost port raises its alarm before the loss itself reaches OnPortLost.
    const bool lost = m_phase != Phase::Connecting && !m_link.IsConnected();
    if (m_phase == Phase::Running) {
        // Also called by the runner's own all-off, when it is no longer active.
        if (!m_runner.IsActive())
            return;
        // A pulled cable and an alarm both arrive as an all-off request; the state of the link
        // tells them apart, so that the first ends as a lost board.
        if (lost)
            m_runner.OnBoardLost();
        else
            m_runner.OnAllOff(why);
        return;
    }
    // Only Preparing gets this far. No run has started, so no finished signal would follow and End
    // is called directly.
    End(lost ? kBoardLost : kAllOff, why);
}

void Session::OnSignal(int signal) {
    if (m_phase == Phase::Ending)
        return;  // already switching off
    // Watch hands over SIGINT and SIGTERM only, so whatever is not the first is the second.
    const QString name =
        signal == SIGINT ? QStringLiteral("Ctrl+C (SIGINT)") : QStringLiteral("SIGTERM");
    // As with a lost port, the runner ends the run and finished leads to End.
    if (m_runner.IsActive()) {
        m_runner.Abort(QStringLiteral("Interrupted by %1.").arg(name));
        return;
    }
    End(kAborted, QStringLiteral("Interrupted by %1 before the protocol started.").arg(name));
}

// The first caller decides the code and the reason; later calls return at once. For example,
// kAborted with "Interrupted by SIGTERM." prints "Aborted: Interrupted by SIGTERM."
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
        // A waiting line may still stand on the terminal; without clearing it the error would be
        // written behind it.
        m_progress.ClearLine();
        Err(line);
    }
    // As the window's close does: streams off, pumps off, port closed; the
    // program ends once the link has served that.
    QTimer::singleShot(kEndTimeoutMs, &m_context, [this] {
        qCWarning(lcCli) << "the link did not finish the switch-off in time";
        m_app.exit(m_code);
    });
    // Whichever comes first, this or the timer above, leaves the loop with the same code; the
    // other is dropped with m_context when the Session goes.
    m_link.Disconnect().then(&m_context, [this] { m_app.exit(m_code); });
}

}  // namespace

int Run(QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(CommandLine::Description());
    parser.addHelpOption();
    const QCommandLineOption runOption = CommandLine::Run();
    const QCommandLineOption portOption = CommandLine::Port();
    parser.addOptions(CommandLine::RunOptions());
    const QString usage = QStringLiteral("Usage: pulsaverde --run FILE --port NAME");
    // parse, not process, which would end the program with its own message and exit code; here a
    // wrong line has to give kUsage. In return, --help must be handled by hand below.
    if (!parser.parse(app.arguments())) {
        Err(parser.errorText() + u'\n' + usage);
        return kUsage;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    // An empty value covers both a missing option and "--run=". A stray word is refused too, since
    // it may be part of a file name with an unquoted space.
    if (parser.value(runOption).isEmpty() || parser.value(portOption).isEmpty() ||
        !parser.positionalArguments().isEmpty()) {
        Err(QStringLiteral("Give the protocol file and the port.\n") + usage);
        return kUsage;
    }

    // The steps and the outcome are printed here; the runner's own trace would
    // say it all twice (QT_LOGGING_RULES still brings it back).
    QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.protocol.info=false"));

    // The file is checked before the port, so a faulty protocol is refused even with no board
    // plugged in.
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
    const QString wanted = parser.value(portOption);
    const QStringList ports = AvailablePortNames();
    QString port = ports.contains(wanted) ? wanted : QString();
    // Runs only when the exact name is not listed, and stops at the first match: "sim1" becomes
    // "SIM1".
    for (int i = 0; port.isEmpty() && i < ports.size(); ++i) {
        if (ports[i].compare(wanted, Qt::CaseInsensitive) == 0)
            port = ports[i];
    }
    if (port.isEmpty()) {
        Err(QStringLiteral("No board: there is no port %1 (ports now: %2). Plug the board in, or "
                           "start pulsaverde-sim for SIM1, and give the name as the port list "
                           "shows it.")
                .arg(wanted, ports.isEmpty() ? QStringLiteral("none") : ports.join(u", ")));
        return kNoBoard;
    }

    // Watching starts before the Session exists, and this object is destroyed after it, so the
    // handlers are in place for as long as the board may be in use.
    ProcessSignals processSignals;
    if (!processSignals.Watch()) {
        Err(QStringLiteral("Cannot watch for Ctrl+C: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return kAborted;
    }
    // The Session keeps a reference to this, so it must be declared first.
    RunProgress progress(
        RunProgress::ModeFor(parser.isSet(CommandLine::Quiet()), ::isatty(STDOUT_FILENO) == 1,
                             parser.isSet(CommandLine::Steps())),
        [](const QByteArray& bytes) {
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
            std::fflush(stdout);
        });
    // The protocol is moved out; loaded.protocol must not be read after this.
    Session session(app, std::move(*loaded.protocol), port, progress);
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &processSignals,
                     [&session](int signal) { session.OnSignal(signal); });
    // Begin waits for the running loop, because an exit called before exec has no effect and an
    // immediate failure would leave the program hanging.
    QTimer::singleShot(0, &processSignals, [&session] { session.Begin(); });
    app.exec();
    return session.Code();
}

}  // namespace ProtocolCli
