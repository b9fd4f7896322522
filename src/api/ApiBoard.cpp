#include "api/ApiBoard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <ctime>

#include "board/Quantities.h"
#include "core/AlarmMonitor.h"
#include "core/Calibrator.h"
#include "core/CommandGate.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"
#include "core/ProtocolBinding.h"
#include "flow/CalibrationStore.h"
#include "link/DeviceLink.h"
#include "link/PortNames.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"
#include "settings/SteadyClock.h"

Q_LOGGING_CATEGORY(lcApiBoard, "pv.instrument")

namespace {

// A refusal explained by its text alone. Refusals that a caller should tell apart by code
// (NoBoard, BadArgument, Owner) are built in place with their reason; a default Verdict{} means
// allowed.
Verdict Failed(const QString& text) {
    return Verdict{false, Verdict::Reason::None, text};
}

// A run's outcome as the interface tells it: the measured points with their
// residuals, the curve's range and band.
QJsonObject CalibrationJson(const Calibrator& calibrator) {
    // Dereferenced without a test: call this only after a run that finished well, as Calibrate
    // does.
    const FlowCurve& curve = *calibrator.Curve();
    QJsonArray points;
    // Matched to the steps by index. If there are fewer residuals than steps, the remaining points
    // report 0.0 instead of reading past the end.
    const std::vector<double> residuals = curve.Residuals();
    const std::vector<CalibrationStep>& steps = calibrator.Steps();
    for (std::size_t i = 0; i < steps.size(); ++i)
        points.append(
            QJsonObject{{QStringLiteral("amplitude"), steps[i].point.drive},
                        {QStringLiteral("flow"), steps[i].point.flow},
                        {QStringLiteral("settled"), steps[i].settled},
                        {QStringLiteral("residual"), i < residuals.size() ? residuals[i] : 0.0}});
    // The core counts channels from 0 and the interface from 1, so channel 4 of the plan is
    // reported as 5.
    return {{QStringLiteral("channel"), calibrator.Plan().channel + 1},
            {QStringLiteral("frequency"), calibrator.FrequencyHz()},
            {QStringLiteral("fluid"), FluidName(calibrator.Fluid()).toLower()},
            {QStringLiteral("points"), points},
            {QStringLiteral("band"), curve.Band()},
            {QStringLiteral("minAmplitude"), curve.MinDrive()},
            {QStringLiteral("maxAmplitude"), curve.MaxDrive()},
            {QStringLiteral("minFlow"), curve.MinFlow()},
            {QStringLiteral("maxFlow"), curve.MaxFlow()},
            {QStringLiteral("curve"), curve.ToJson()}};
}

QString SourceKey(CommandSource source) {
    // Indexed by the enum value, so the order must follow CommandSource. A new source needs its
    // name at the same position.
    static const char* const kNames[kCommandSourceCount] = {
        "manual", "timer", "regulation", "protocol", "api", "safety", "calibration", "flowLoop"};
    const int s = static_cast<int>(source);
    // A value outside the enum gives an empty string rather than a read outside the table.
    return s >= 0 && s < kCommandSourceCount ? QString::fromLatin1(kNames[s]) : QString();
}

// "pressureHigh", "flowNoData", "portLost": one word a script can test.
QString AlarmName(const SafetyAlarm& alarm) {
    // Handled first because a lost port has no quantity to put in front of the word.
    if (alarm.kind == SafetyAlarm::Kind::PortLost)
        return QStringLiteral("portLost");
    // Indexed by Kind, in the order of that enum. "PortLost" is never used from here but holds its
    // place, so that the two entries after it keep their positions.
    static const char* const kSuffix[] = {"High",     "Low",      "NoData",
                                          "PortLost", "OffCurve", "CalibrationOld"};
    return QuantityKey(alarm.quantity) + QString::fromLatin1(kSuffix[static_cast<int>(alarm.kind)]);
}

}  // namespace

// Keeps references to parts of the core, so the core has to outlive this object. The connections
// use this object as context and end with it.
ApiBoard::ApiBoard(Instrument& core, QObject* parent)
    : IApiBoard(parent),
      m_core(core),
      m_link(core.Link()),
      m_gate(core.Gate()),
      m_board(core.State()),
      m_alarms(core.Alarms()),
      m_protocols(core.Protocols()),
      m_runner(core.Runner()),
      m_log(core.ScriptLog()) {
    connect(&core, &Instrument::samplesTaken, this, &ApiBoard::OnSamples);
    connect(&m_gate, &CommandGate::commandRecorded, this, &ApiBoard::OnCommandRecorded);
    // All off, from any sender: counted, so a request sent before it is not carried out after it.
    connect(&m_gate, &CommandGate::protocolAbortRequested, this, [this] { ++m_allOffs; });
    connect(&m_alarms, &AlarmMonitor::alarmRaised, this, &ApiBoard::OnAlarmRaised);
    connect(&m_alarms, &AlarmMonitor::alarmsChanged, this, &ApiBoard::OnAlarmsChanged);
    connect(&m_link, &CDeviceLink::portLost, this, [this](const QString& name) {
        // Ended before the event goes out, so a listener gets loggingStopped, with its reason,
        // ahead of portLost.
        EndLogging(QStringLiteral("the port was lost"));
        emit EventOccurred(QStringLiteral("portLost"), QJsonObject{{"port", name}});
    });
    // Whoever connected (a script, the window, the headless start, a return).
    connect(&m_link, &CDeviceLink::connected, this, [this](const QString& port) {
        emit EventOccurred(QStringLiteral("connected"), QJsonObject{{"port", port}});
    });
    // One row a second. StartLogging relies on this when it uses a number of seconds as a number
    // of rows.
    m_logTimer.setInterval(1000);
    connect(&m_logTimer, &QTimer::timeout, this, &ApiBoard::WriteLogRow);
    WatchRunner();
}

ApiBoard::~ApiBoard() {
    // The log is the core's, which outlives the interface: a script's log ends with it.
    m_logTimer.stop();
    m_log.Stop();
    // A board removed (or the interface turned off) while a script waits: it is told.
    for (const std::shared_ptr<Done>& waiting : m_waiting) {
        if (Done refuse = std::exchange(*waiting, nullptr))
            refuse(Failed(QStringLiteral("The board \"%1\" was removed before it answered")
                              .arg(m_core.Name())));
    }
}

std::shared_ptr<IApiBoard::Done> ApiBoard::Waiting(Done refuse) {
    std::erase_if(m_waiting, [](const std::shared_ptr<Done>& w) { return !*w; });
    auto waiting = std::make_shared<Done>(std::move(refuse));
    m_waiting.push_back(waiting);
    return waiting;
}

QString ApiBoard::Name() const {
    return m_core.Name();
}

QString ApiBoard::Identity() const {
    return m_core.SettingsIdentity();
}

ApiBoardState ApiBoard::State() const {
    const LinkSnapshot& snap = m_link.Snapshot();
    ApiBoardState s;
    s.connected = m_link.IsConnected();
    s.connecting = m_link.IsConnecting();
    s.lost = !s.connected && !s.connecting && m_core.ReturnWatch().IsWatching();
    s.port = s.lost ? m_core.ReturnWatch().Lost().name : m_link.portName;
    s.firmwareDate = snap.state.firmwareDate;
    for (int d = 1; d < 5; ++d)
        s.driverInstalled[d] = m_link.IsDriverInstalled(d);
    // As the core knows them, whoever sent them. A value the board has not
    // been told since the connect (a new or lost board) reads as off, or as
    // what a switch-on would send: never as on.
    for (int c = 0; c < kChannelCount; ++c) {
        s.channelOn[c] = m_board.IsChannelOn(c);
        s.amplitude[c] = m_board.Amplitude(c).value_or(m_gate.SwitchOnAmplitude(c));
    }
    for (int g = 0; g < kFrequencyGroupCount; ++g)
        s.frequency[g] = m_gate.SwitchOnFrequency(g);
    for (int i = 0; i < 2; ++i) {
        s.shape[i] = m_board.Shape(i).value_or(0);
        s.valveOpen[i] = m_board.ValveOpen(i + 1).value_or(false);
    }
    s.fluid = m_board.Fluid().value_or(0);
    s.regulationType = m_board.RegulationType().value_or(kFlowControlNone);
    s.regulationTarget = m_board.RegulationTarget().value_or(0);
    s.regulationRunning = m_board.IsRegulationRunning();
    const qint64 now = m_clock->SteadyNs();
    for (int k = 1; k < kSensorKindCount; ++k) {
        const auto kind = static_cast<SensorKind>(k);
        if (m_link.IsStreamOn(kind))
            s.streamsOn.append(kind);
        // A value that never came is not reported, rather than a zero that looks measured.
        if (snap.valueTimeNs[k] != 0)
            s.latest.append({kind, QuantityValue(snap.state, kind),
                             static_cast<double>(now - snap.valueTimeNs[k]) / 1e9});
    }
    s.activeAlarms = m_activeAlarms.values();
    s.activeAlarms.sort();
    s.protocolState = m_runner.GetState() == ProtocolRunner::State::Held ? QStringLiteral("held")
                      : m_runner.IsActive()                              ? QStringLiteral("running")
                                                                         : QStringLiteral("idle");
    s.protocolName = m_runner.IsActive() ? m_runner.CurrentProtocol().name : QString();
    s.protocolStep = m_runner.IsActive()
                         ? DescribePath(m_runner.CurrentProtocol().steps, m_runner.CurrentStep())
                         : QString();
    s.logging = m_log.IsOpen();
    s.logFile = m_log.IsOpen() ? QFileInfo(m_log.FileName()).fileName() : QString();
    return s;
}

void ApiBoard::Connect(const QString& port, Done done) {
    if (!m_ports->Contains(port)) {
        done(Verdict{false, Verdict::Reason::BadArgument,
                     QStringLiteral("There is no port named \"%1\": call listPorts for the "
                                    "names")
                         .arg(port)});
        return;
    }
    if (m_link.IsConnected()) {
        done(m_link.portName == port
                 ? Verdict{}
                 : Failed(QStringLiteral("Connected to %1: call disconnect first")
                              .arg(m_link.portName)));
        return;
    }
    m_link.portName = port;
    std::shared_ptr<Done> waiting = Waiting(std::move(done));
    // A board removed while it connects takes this view and its link with
    // it: the answer's context is the program's; the view has answered then.
    m_link.Connect().then(QCoreApplication::instance(), [this, port, waiting](bool ok) {
        const Done answer = std::exchange(*waiting, nullptr);
        if (!answer)
            return;  // the view has gone and told the script
        if (!ok) {
            answer(Failed(QStringLiteral("No board answered on %1: check the cable and the "
                                         "board's power, then call connect again")
                              .arg(port)));
            return;
        }
        m_link.PollReplies();
        answer(Verdict{});
    });
}

// Passes the request on unchanged. The Api source and the sender's name go along so that the core
// can tell it from manual or protocol commands.
Verdict ApiBoard::SetFlow(int channel, double flow, bool closedLoop, const QString& sourceName) {
    return m_core.Flow().SetFlow(channel, flow, closedLoop, CommandSource::Api, sourceName);
}

// Succeeds when there is nothing to disconnect, so a script can call it without asking first. An
// attempt still under way is cut off too.
Verdict ApiBoard::Disconnect() {
    if (!m_link.IsConnected() && !m_link.IsConnecting())
        return Verdict{};
    // Comes before the link is closed, so that the log gets this reason and its event precedes
    // "disconnected".
    EndLogging(QStringLiteral("the board was disconnected"));
    // Copied first, so that the event names the right port whatever Disconnect() does to portName.
    const QString port = m_link.portName;
    m_link.Disconnect();
    emit EventOccurred(QStringLiteral("disconnected"), QJsonObject{{"port", port}});
    return Verdict{};
}

// Asked twice for one request: by RunProtocol before the file is read, and by StartProtocol
// afterwards. An active run is reported ahead of a missing board.
Verdict ApiBoard::CanRunProtocol() const {
    if (m_runner.IsActive())
        return Failed(QStringLiteral("The protocol \"%1\" is running: wait for it to end or call "
                                     "abortProtocol")
                          .arg(m_runner.CurrentProtocol().name));
    if (!m_link.IsConnected())
        return Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("No board is connected: call connect first")};
    return Verdict{};
}

void ApiBoard::Calibrate(const CalibrationPlan& plan, bool save, CalibrateDone done) {
    Calibrator& calibrator = m_core.Calibration();
    QString why;
    if (!calibrator.Start(plan, &why)) {
        done(Failed(why), {});
        return;
    }
    // One answer, when this run ends (the calibrator serves one run at a time).
    std::shared_ptr<Done> waiting = Waiting([done](const Verdict& v) { done(v, {}); });
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(
        &calibrator, &Calibrator::finished, this,
        [this, once, save, done, waiting, &calibrator](bool ok) {
            disconnect(*once);
            if (!std::exchange(*waiting, nullptr))
                return;
            if (!ok) {
                done(Failed(calibrator.Error()), {});
                return;
            }
            QJsonObject result = CalibrationJson(calibrator);
            bool saved = false;
            if (save) {
                const Calibration kept{*calibrator.Curve(), QDateTime::currentDateTimeUtc()};
                saved = CalibrationStore::Save(m_core.BoardIdentity(), calibrator.Plan().channel,
                                               calibrator.Fluid(), kept);
                result.insert(QStringLiteral("measuredAt"),
                              kept.measuredAt.toString(Qt::ISODateWithMs));
            }
            result.insert(QStringLiteral("saved"), saved);
            done(Verdict{}, result);
        });
}

void ApiBoard::RunProtocol(const QString& fileName, const QJsonObject& protocol, Done done) {
    if (Verdict can = CanRunProtocol(); !can.allowed) {
        done(can);
        return;
    }
    // Reading a long protocol takes many milliseconds: on a pool thread, so
    // that it holds up neither All off nor the alarms nor the other clients.
    auto promise = std::make_shared<QPromise<ProtocolFile::LoadResult>>();
    QFuture<ProtocolFile::LoadResult> read = promise->future();
    promise->start();
    // Always answered in a later turn of the event loop, never inside this call.
    std::shared_ptr<Done> waiting = Waiting(std::move(done));
    // The board may be removed while it is read: then the view has answered.
    read.then(QCoreApplication::instance(), [self = QPointer<ApiBoard>(this), fileName, waiting,
                                             allOffs = m_allOffs](ProtocolFile::LoadResult loaded) {
        if (const Done answer = std::exchange(*waiting, nullptr))
            answer(self->StartProtocol(fileName, std::move(loaded), allOffs));
    });
    // The dispatcher lets only plain names through; the folder is ours alone.
    const QString path = fileName.isEmpty() ? QString() : QDir(m_protocolFolder).filePath(fileName);
    QThreadPool::globalInstance()->start([promise, path, protocol] {
        if (!path.isEmpty()) {
            promise->addResult(ProtocolFile::Load(path));
        } else {
            // A script sends the file's content; the format and version may be left out.
            QJsonObject file = protocol;
            if (!file.contains(u"format"))
                file.insert(QStringLiteral("format"), QLatin1String(ProtocolFile::kFormatName));
            if (!file.contains(u"version"))
                file.insert(QStringLiteral("version"), ProtocolFile::kFormatVersion);
            promise->addResult(
                ProtocolFile::Parse(QJsonDocument(file).toJson(QJsonDocument::Compact)));
        }
        promise->finish();
    });
}

// Runs back on this object's thread. allOffsAtCall is the count from the time of the request: if
// it was 3 and someone pressed All off during the read, m_allOffs is 4 and the start is refused. A
// count also catches an All off that is already over, which a look at the present state would
// miss.
Verdict ApiBoard::StartProtocol(const QString& fileName, ProtocolFile::LoadResult loaded,
                                quint64 allOffsAtCall) {
    // Things may have changed while it was read.
    if (m_allOffs != allOffsAtCall)
        return Failed(
            QStringLiteral("Not started: everything was switched off (All off) while "
                           "the protocol was read; call runProtocol again if it is "
                           "still wanted"));
    if (Verdict can = CanRunProtocol(); !can.allowed)
        return can;
    // No protocol means that reading or parsing failed, and loaded.error says why. It must be
    // tested before the dereference below.
    if (!loaded.protocol)
        return Verdict{false, Verdict::Reason::BadArgument,
                       QStringLiteral("The protocol was refused: ") + loaded.error};
    Protocol run = std::move(*loaded.protocol);
    // Events and refusals quote the name, so it must not stay empty. baseName() cuts at the first
    // dot: "wash.v2.json" becomes "wash". Content sent by a script is called "protocol".
    if (run.name.isEmpty())
        run.name = fileName.isEmpty() ? QStringLiteral("protocol") : QFileInfo(fileName).baseName();
    // The check first: its findings name the step; what is left is an output in use.
    const ProtocolContext context = m_protocols.Context();
    // The check and Start() get the same context, so both judge the run by the same conditions.
    const QList<ProtocolFinding> findings = CheckProtocol(run, context);
    if (!findings.isEmpty()) {
        QString text = QStringLiteral("The protocol was refused: ") + findings.first().Text();
        // Just the first finding is spelled out; with three findings the text ends in "(and 2 more
        // findings)".
        if (findings.size() > 1)
            text += QStringLiteral(" (and %1 more findings)").arg(findings.size() - 1);
        return Verdict{false, Verdict::Reason::BadArgument, text};
    }
    QString error;
    if (!m_runner.Start(run, context, &error))
        return Verdict{false, Verdict::Reason::Owner, error};
    return Verdict{};
}

Verdict ApiBoard::AcknowledgeAlarm(const QString& alarm) {
    if (m_activeAlarms.isEmpty())
        return Failed(QStringLiteral("No alarm waits for acknowledgement"));
    if (alarm.isEmpty()) {
        m_alarms.AcknowledgeAll();
        return Verdict{};
    }
    // The same name may wait more than once (raised again before it was
    // acknowledged): each of them is acknowledged.
    const QList<int> ids = m_activeAlarms.keys(alarm);
    if (ids.isEmpty()) {
        QStringList names = m_activeAlarms.values();
        names.removeDuplicates();
        names.sort();
        return Failed(QStringLiteral("No alarm named \"%1\" waits; waiting: %2")
                          .arg(alarm.left(64), names.join(u", ")));
    }
    for (int id : ids)
        m_alarms.Acknowledge(id);
    return Verdict{};
}

// Refuses only when no run is active; holding one that is already held is left to the runner. The
// change itself is reported through heldChanged, as it is when someone else holds the run.
Verdict ApiBoard::HoldProtocol() {
    if (!m_runner.IsActive())
        return Failed(QStringLiteral("No protocol is running: call runProtocol first"));
    m_runner.Hold();
    return Verdict{};
}

Verdict ApiBoard::ResumeProtocol() {
    if (!m_runner.IsActive())
        return Failed(QStringLiteral("No protocol is running: call runProtocol first"));
    m_runner.Resume();
    return Verdict{};
}

Verdict ApiBoard::AbortProtocol() {
    if (!m_runner.IsActive())
        return Failed(QStringLiteral("No protocol is running: there is nothing to abort"));
    // The reason comes back through the runner's finished signal, where the "ended" event is made;
    // nothing is emitted here.
    m_runner.Abort(QStringLiteral("Aborted through the automation interface."));
    return Verdict{};
}

// Takes details by value because it adds to them. The keys "event" and "name" are set here and
// would overwrite any of the same name.
void ApiBoard::TellProtocol(const QString& state, const QString& event, QJsonObject details) {
    details.insert(QStringLiteral("event"), event);
    // Also read while finished is being handled, so the runner has to keep its protocol until that
    // signal has been delivered.
    details.insert(QStringLiteral("name"), m_runner.CurrentProtocol().name);
    emit ProtocolChanged(state, details);
}

// Called once, from the constructor. Since the events hang on the runner's signals and not on
// RunProtocol, runs started by others are reported in the same way.
void ApiBoard::WatchRunner() {
    connect(&m_runner, &ProtocolRunner::started, this,
            [this] { TellProtocol(QStringLiteral("running"), QStringLiteral("started"), {}); });
    connect(&m_runner, &ProtocolRunner::stepStarted, this,
            [this](const StepPath& path, qint64 plannedMs, qint64 actualMs) {
                const std::vector<ProtocolStep>& steps = m_runner.CurrentProtocol().steps;
                // Can be null if the path leads to no step; the summary is then empty.
                const ProtocolStep* step = StepAt(steps, path);
                QJsonArray numbers;
                // Each index in the path counts from 0 and is sent counting from 1: {0, 2} becomes
                // [1, 3].
                for (int index : path)
                    numbers.append(index + 1);
                TellProtocol(QStringLiteral("running"), QStringLiteral("step"),
                             QJsonObject{{"step", DescribePath(steps, path)},
                                         {"path", numbers},
                                         {"summary", step ? SummarizeStep(*step) : QString()},
                                         {"plannedSeconds", double(plannedMs) / 1000.0},
                                         {"elapsedSeconds", double(actualMs) / 1000.0}});
            });
    // The end of a hold has the state "running" but the event "resumed", so a listener can tell it
    // from a fresh start.
    connect(&m_runner, &ProtocolRunner::heldChanged, this, [this](bool held) {
        TellProtocol(held ? QStringLiteral("held") : QStringLiteral("running"),
                     held ? QStringLiteral("held") : QStringLiteral("resumed"), {});
    });
    // Sent as a general event rather than through TellProtocol, because a note does not change the
    // state of the run.
    connect(&m_runner, &ProtocolRunner::noteRequested, this, [this](const QString& text) {
        emit EventOccurred(
            QStringLiteral("protocolNote"),
            QJsonObject{{"protocol", m_runner.CurrentProtocol().name}, {"text", text}});
    });
    connect(&m_runner, &ProtocolRunner::finished, this,
            [this](ProtocolRunner::Outcome outcome, const QString& reason) {
                struct End {
                    const char* state;
                    const char* outcome;
                };
                // Indexed by Outcome without a range check, so the rows must follow that enum and
                // a new outcome needs a row. All off and a lost board share the state "failed";
                // the second word tells them apart.
                static const End kEnds[] = {{"finished", "completed"},
                                            {"aborted", "aborted"},
                                            {"failed", "allOff"},
                                            {"failed", "boardLost"}};
                const End& end = kEnds[static_cast<int>(outcome)];
                TellProtocol(
                    QString::fromLatin1(end.state), QStringLiteral("ended"),
                    QJsonObject{{"outcome", QString::fromLatin1(end.outcome)}, {"reason", reason}});
            });
}

// Nothing is changed until the checks for a board, an open log and a streamed quantity have
// passed, so such a refusal leaves a running log alone.
Verdict ApiBoard::StartLogging(const QString& fileName, int seconds) {
    if (!m_link.IsConnected())
        return Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("No board is connected: call connect first")};
    if (m_log.IsOpen())
        return Failed(QStringLiteral("Already logging to %1: call stopLogging first")
                          .arg(QFileInfo(m_log.FileName()).fileName()));
    // The data log has four columns: the first four streamed quantities.
    int slot = 0;
    // Fills the columns without gaps in the order of the kind codes: with 2, 5 and 6 streaming,
    // the slots are 2, 5, 6 and one unused. The choice is fixed for the whole log; a stream
    // switched on later gets no column.
    for (int k = 1; k < kSensorKindCount && slot < DataLogger::kSlotCount; ++k)
        if (m_link.IsStreamOn(static_cast<SensorKind>(k)))
            m_logKinds[slot++] = static_cast<SensorKind>(k);
    if (slot == 0)
        return Failed(QStringLiteral("No quantity is streamed: call streamOn first"));
    // Clears what an earlier log with more columns may have left in the remaining slots.
    for (; slot < DataLogger::kSlotCount; ++slot)
        m_logKinds[slot] = SensorKind::None;

    // The dispatcher lets only plain names through; the folder is ours alone.
    if (m_logFolder.isEmpty() || !QDir().mkpath(m_logFolder))
        return Failed(
            QStringLiteral("The data logging folder \"%1\" cannot be made").arg(m_logFolder));
    const QString path = QDir(m_logFolder).filePath(fileName);
    // On failure the timer has not been started, so there is no log to end and no loggingStopped
    // event follows.
    if (m_log.Start(path, std::time(nullptr), 1, m_logKinds) != DataLogger::Result::Ok)
        return Failed(QStringLiteral("The log file \"%1\" cannot be written: %2")
                          .arg(path, m_log.ErrorString()));
    // Counts rows, one a second: 60 seconds give 60 rows, the first of them a second after the
    // start. -1 stands for no limit, which the countdown in WriteLogRow leaves alone.
    m_logRowsLeft = seconds > 0 ? seconds : -1;
    // The running timer is also what EndLogging takes as the sign that a log is on.
    m_logTimer.start();
    qCInfo(lcApiBoard) << "logging to" << path;
    emit EventOccurred(QStringLiteral("loggingStarted"),
                       QJsonObject{{"file", fileName}, {"seconds", seconds}});
    return Verdict{};
}

Verdict ApiBoard::StopLogging() {
    if (!m_log.IsOpen())
        return Failed(QStringLiteral("Not logging: call startLogging first"));
    EndLogging(QStringLiteral("stopLogging"));
    return Verdict{};
}

void ApiBoard::WriteLogRow() {
    if (!m_log.IsOpen())
        return;
    // Uses the newest values the link holds. A quantity that sent nothing during the last second
    // is therefore written again with its old value.
    const DeviceState& state = m_link.Snapshot().state;
    // Unused slots stay 0.0; their kind None is passed along with them, so they can be told from a
    // measured zero.
    double values[DataLogger::kSlotCount] = {};
    for (int i = 0; i < DataLogger::kSlotCount; ++i)
        values[i] = m_logKinds[i] == SensorKind::None ? 0.0 : QuantityValue(state, m_logKinds[i]);
    if (m_log.WriteRow(m_logKinds, values) != DataLogger::Result::Ok) {
        // The error text is put together before EndLogging runs, and so before the log is stopped.
        EndLogging(QStringLiteral("writing failed: ") + m_log.ErrorString());
        return;
    }
    // With 2 rows left this row makes it 1 and the next one 0, which ends the log. The first test
    // keeps the -1 of an unlimited log from being counted down.
    if (m_logRowsLeft > 0 && --m_logRowsLeft == 0)
        EndLogging(QStringLiteral("the time ran out"));
}

// Called from every path that can end a log, whether or not one is running. The timer test makes
// sure that each start is followed by no more than one loggingStopped event.
void ApiBoard::EndLogging(const QString& why) {
    // The timer runs from a good start to the end; a failed write has already closed the file.
    if (!m_logTimer.isActive())
        return;
    // Stopped before the event is sent, so a listener that calls back into this object finds the
    // log already ended and does not end it twice.
    m_logTimer.stop();
    // The name is taken while the log is still open. The row count is read after Stop(), so the
    // logger has to keep it beyond closing.
    const QString file = QFileInfo(m_log.FileName()).fileName();
    m_log.Stop();
    emit EventOccurred(QStringLiteral("loggingStopped"),
                       QJsonObject{{"file", file}, {"rows", m_log.Rows()}, {"why", why}});
}

// A batch of flow, pressure, flow, pressure goes out as two groups of two. Groups do not reach
// across calls: what is left at the end of a batch is sent at once.
void ApiBoard::OnSamples(const std::vector<LinkSample>& samples) {
    // One notification per line set of the board: a kind seen twice starts the next.
    QList<QuantitySample> group;
    bool seen[kSensorKindCount] = {};
    for (const LinkSample& sample : samples) {
        const int k = static_cast<int>(sample.kind);
        // Codes outside the table are skipped before they are used as an index into seen.
        if (k <= 0 || k >= kSensorKindCount)
            continue;
        if (seen[k]) {
            // Sent before the repeated sample is added, so that sample becomes the first of the
            // next group.
            emit ValuesSampled(group);
            group.clear();
            std::fill(std::begin(seen), std::end(seen), false);
        }
        seen[k] = true;
        group.append({sample.kind, sample.value});
    }
    // Sends the last group, which no repeated kind has closed. A batch without usable samples
    // sends nothing.
    if (!group.isEmpty())
        emit ValuesSampled(group);
}

// The verdict goes along with the text, so a listener has to look at "allowed" before it takes the
// command as sent.
void ApiBoard::OnCommandRecorded(const CommandRecord& record) {
    // Every sender's commands pass the gate: what the window, a schedule or a
    // protocol set shows here as well as what a script set.
    emit EventOccurred(QStringLiteral("command"), QJsonObject{{"source", SourceKey(record.source)},
                                                              {"sender", record.sourceName},
                                                              {"command", record.text},
                                                              {"allowed", record.verdict.allowed},
                                                              {"why", record.verdict.text}});
}

void ApiBoard::OnAlarmRaised(const SafetyAlarm& alarm) {
    if (alarm.action == AlarmAction::Note)
        return;  // a note is an event only, nobody acknowledges it
    // Kept by id rather than by name, so that acknowledging one of two alarms with the same name
    // leaves the other active.
    m_activeAlarms.insert(alarm.id, AlarmName(alarm));
    emit AlarmChanged(AlarmName(alarm), true, alarm.text);
}

void ApiBoard::OnAlarmsChanged() {
    // Acknowledged alarms are no longer active.
    for (const SafetyAlarm& alarm : m_alarms.Alarms()) {
        // remove() is true only the first time, so the end of an alarm is told once, however often
        // this signal comes while the acknowledged alarm is still in the list. Notes were never
        // inserted and so are passed over.
        if (alarm.acknowledged && m_activeAlarms.remove(alarm.id))
            emit AlarmChanged(AlarmName(alarm), false, alarm.text);
    }
}
