/*
 * Writes what happens on one board into a session record: values, commands, alarms, renames,
 * protocol steps and notes. A session begins once a connect has finished with a board on the link,
 * and ends on a disconnect, a loss, the next connect or destruction. In between, signal handlers
 * send their texts through Event, which adds the time and drops them when no session is open or
 * the recorder has failed. One recorder is made at the first session and used again for later
 * ones.
 */
#include "core/SessionBinding.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>

#include "board/Quantities.h"
#include "core/Instrument.h"
#include "protocol/ProtocolFile.h"
#include "protocol/ProtocolRunner.h"
#include "settings/Version.h"

namespace {

constexpr char kLinkSource[] = "link";
constexpr char kProtocolSource[] = "protocol";

}  // namespace

SessionBinding::SessionBinding(Instrument& instrument, QObject* parent)
    : QObject(parent), m_instrument(instrument) {
    LoadRecordSettings(m_settings);
    // Only stored here; it runs at the first session, so no recorder is loaded before a board has
    // connected.
    m_factory = [](QString* error) {
        return SessionRecordLoader::Create(SessionRecordLoader::DefaultFolders(), error);
    };

    CDeviceLink& link = instrument.Link();
    connect(&link, &CDeviceLink::connectingChanged, this, &SessionBinding::OnConnectingChanged);
    connect(&link, &CDeviceLink::disconnected, this, [this](const QString& name) {
        EndSession(SessionEventKind::Disconnect, QStringLiteral("disconnected from %1").arg(name));
    });
    // After the instrument's own handler, so the loss's alarm comes first.
    connect(&link, &CDeviceLink::portLost, this, [this](const QString& name) {
        EndSession(SessionEventKind::Loss, QStringLiteral("connection to %1 lost").arg(name));
    });
    connect(&instrument, &Instrument::nameChanged, this, &SessionBinding::OnRenamed);
    connect(&instrument, &Instrument::samplesTaken, this, &SessionBinding::OnSamples);
    connect(&instrument.Gate(), &CommandGate::commandRecorded, this, &SessionBinding::OnCommand);
    connect(&instrument.Alarms(), &AlarmMonitor::alarmRaised, this, &SessionBinding::OnAlarm);
    connect(&instrument.Alarms(), &AlarmMonitor::alarmsChanged, this,
            &SessionBinding::OnAlarmsChanged);
}

// The record's callbacks use members of this object, so the record is destroyed in the body, while
// those members still exist. The closing event has to be written before that.
SessionBinding::~SessionBinding() {
    EndSession(SessionEventKind::Disconnect, QStringLiteral("the program ends"));
    // The record's destructor waits for its writes.
    m_record.reset();
}

// A session already running keeps its folder and cap; BeginSession hands the new ones to the
// record.
void SessionBinding::SetSettings(const RecordSettings& settings) {
    m_settings = settings;
}

bool SessionBinding::IsRecording() const {
    return Open() && !m_failed && m_record->IsRecording();
}

void SessionBinding::OnConnectingChanged(bool connecting) {
    if (connecting) {
        // Connect closes whatever port was open: that connection has ended.
        EndSession(SessionEventKind::Disconnect,
                   QStringLiteral("connection closed: connecting to %1")
                       .arg(m_instrument.Link().portName));
        return;
    }
    // The link marks the board connected only after this signal: look once
    // its Connect has finished.
    QMetaObject::invokeMethod(this, &SessionBinding::OnIdentified, Qt::QueuedConnection);
}

// Queued after failed connects too, and the board may be gone again by the time it runs, hence the
// look at the link. The test of m_open keeps a second queued call from beginning a session inside
// the running one.
void SessionBinding::OnIdentified() {
    if (m_instrument.Link().IsConnected() && !m_open)
        BeginSession();
}

void SessionBinding::BeginSession() {
    if (m_loadFailed)
        return;
    if (!m_record) {
        QString error;
        m_record = m_factory(&error);
        // Told once, by whoever shows recordingFailed to the user; not logged too.
        if (!m_record) {
            // Stays set so that later connects return at the top instead of loading, and reporting
            // the failure, again.
            m_loadFailed = true;
            emit recordingFailed(error);
            return;
        }
        // Set once, when the record is made; the same callbacks serve the later sessions.
        ISessionRecord::Callbacks callbacks;
        callbacks.started = [this](const QString& path) {
            m_path = path;
            emit sessionStarted(path);
        };
        // The recorder tells only of its current session, once.
        callbacks.failed = [this](const QString& message) {
            // m_failed is cleared for each session, so a session reports at most one failure, and
            // the next one tries to record again.
            if (m_failed)
                return;
            m_failed = true;
            emit recordingFailed(message);
        };
        callbacks.finished = [this](const QString& path) { emit sessionFinished(path); };
        m_record->SetCallbacks(std::move(callbacks));
    }
    m_record->SetFolder(m_settings.EffectiveFolder());
    m_record->SetFolderCap(m_settings.FolderCapBytes());
    // One reading gives both the steady and the UTC time, so the two name the same instant.
    const qint64 now = m_clock->SteadyNs();
    // Cleared before Begin, so that a failure reported while Begin runs is not wiped out
    // afterwards.
    m_failed = false;
    // Alarms left from an earlier session are forgotten: acknowledging one now writes nothing, as
    // this session holds no alarm event for it.
    m_unacknowledged.clear();
    const SessionHeader header = Header();
    m_boardName = header.boardName;
    m_record->Begin(header, now, m_clock->UtcAt(now));
    // Has to come before the Connect event, which Event would otherwise drop.
    m_open = true;
    const CDeviceLink& link = m_instrument.Link();
    Event(SessionEventKind::Connect, QLatin1String(kLinkSource),
          ConnectEventText(link.portName, link.firmwareDate));
}

void SessionBinding::OnRenamed(const QString& name) {
    // The header keeps the name the session began with; the new one is told
    // where it came, and the next session's header has it.
    if (!Open() || name == m_boardName)
        return;
    Event(SessionEventKind::Rename, QStringLiteral("board"),
          QStringLiteral("board renamed from \"%1\" to \"%2\"").arg(m_boardName, name));
    // Moves on with each rename, so that a chain reads right: "A" to "B" to "C" is written as A to
    // B, then B to C.
    m_boardName = name;
}

// The closing event goes in before End, while the session can still take it. Clearing m_open makes
// further calls do nothing, so a loss followed by the destructor leaves one closing event, the
// loss.
void SessionBinding::EndSession(SessionEventKind kind, const QString& text) {
    if (!Open())
        return;
    Event(kind, QLatin1String(kLinkSource), text);
    m_record->End();
    m_open = false;
}

// A snapshot taken when the session begins; later changes reach the record as events or through
// SetMeta.
SessionHeader SessionBinding::Header() const {
    const CDeviceLink& link = m_instrument.Link();
    SessionHeader header;
    header.programVersion = QStringLiteral(PV_PRODUCT_VERSION);
    header.firmwareDate = QString::number(link.firmwareDate);
    header.boardName = m_instrument.Name();
    header.boardIdentity = m_instrument.BoardIdentity();
    for (int driver = kDriverAltis4; driver <= kDriverTovan; ++driver) {
        if (link.IsDriverInstalled(driver))
            header.drivers << DriverName(driver);
    }
    // Without a slots function the list stays empty.
    if (m_slots)
        header.sensorSlots = m_slots();
    const SafetyLimits& limits = m_instrument.Gate().Limits();
    for (int c = 0; c < kChannelCount; ++c) {
        // Channels count from 0 in the limits and from 1 in the text: maxAmplitude[0] is written
        // as "CH1 max amplitude".
        header.limits.append({QStringLiteral("CH%1 max amplitude").arg(c + 1),
                              QString::number(limits.maxAmplitude[c])});
        header.limits.append({QStringLiteral("CH%1 max frequency").arg(c + 1),
                              QStringLiteral("%1 Hz").arg(limits.maxFrequency[c])});
    }
    header.limits.append(
        {QStringLiteral("regulation target ceiling"), QString::number(limits.targetCeiling)});
    for (int v = 0; v < 2; ++v) {
        header.limits.append(
            {QStringLiteral("valve %1 safe position").arg(v + 1),
             limits.valveSafeOpen[v] ? QStringLiteral("open") : QStringLiteral("closed")});
    }
    // Filled in only when a run is already going as the session begins, such as after a connect in
    // mid-run; a run started later sets its name and checksum in the started handler.
    if (m_runner && m_runner->IsActive()) {
        header.protocolName = m_runner->CurrentProtocol().name;
        header.protocolChecksum = ProtocolChecksum(m_runner->CurrentProtocol());
    }
    return header;
}

void SessionBinding::OnSamples(const std::vector<LinkSample>& samples) {
    if (!Open() || m_failed)
        return;
    // Each value keeps the time it was sampled. A refresh hands over a whole batch, and stamping
    // it with the present time would put all its values at one instant.
    for (const LinkSample& sample : samples) {
        m_record->RecordValue(sample.kind, sample.value, sample.monotonicNs,
                              m_clock->UtcAt(sample.monotonicNs));
    }
}

void SessionBinding::OnCommand(const CommandRecord& record) {
    // A named sender is added after a colon: source "X" with the name "y" is recorded as "X:y".
    QString source = SourceName(record.source);
    if (!record.sourceName.isEmpty())
        source += QLatin1Char(':') + record.sourceName;
    // Refused commands are recorded as well, with their verdict; only the setpoint below is
    // limited to allowed ones.
    Event(SessionEventKind::Command, source, record.text, RecordedVerdictText(record.verdict));
    // The regulation target steers the flow (a volume, not a flow, when dispensing).
    const BoardCommand& command = record.command;
    if (Open() && !m_failed && record.verdict.allowed &&
        command.op == BoardCommand::Op::SetRegulationTarget &&
        m_instrument.State().RegulationType() != kFlowControlVolume) {
        // Read anew, so the setpoint's time can lie slightly after that of the command event.
        const qint64 now = m_clock->SteadyNs();
        m_record->RecordSetpoint(SensorKind::LiquidFlow, command.value, now, m_clock->UtcAt(now));
    }
}

void SessionBinding::OnAlarm(const SafetyAlarm& alarm) {
    if (!Open())
        return;
    Event(SessionEventKind::Alarm, AlarmActionName(alarm.action),
          QStringLiteral("alarm %1: %2").arg(alarm.id).arg(alarm.text));
    // Remembered only when the alarm was raised within an open session, so an acknowledgement in
    // the record has its alarm before it.
    if (!alarm.acknowledged)
        m_unacknowledged.insert(alarm.id);
}

void SessionBinding::OnAlarmsChanged() {
    if (m_unacknowledged.isEmpty())
        return;
    // The signal does not say which alarm changed, so the whole list is searched. remove returns
    // true only the first time, which gives one event per alarm: with 3 and 4 waiting,
    // acknowledging 3 writes it and leaves 4, and the next change no longer matches 3.
    for (const SafetyAlarm& alarm : m_instrument.Alarms().Alarms()) {
        if (alarm.acknowledged && m_unacknowledged.remove(alarm.id)) {
            Event(SessionEventKind::Acknowledge, QStringLiteral("user"),
                  QStringLiteral("alarm %1 acknowledged: %2").arg(alarm.id).arg(alarm.text));
        }
    }
}

void SessionBinding::AttachRunner(ProtocolRunner* runner) {
    // Cuts every connection from the former runner to this object; attaching the same runner again
    // would otherwise write each step twice.
    if (m_runner)
        disconnect(m_runner, nullptr, this, nullptr);
    m_runner = runner;
    if (!runner)
        return;
    connect(runner, &ProtocolRunner::started, this, [this] {
        if (!Open())
            return;
        const Protocol& protocol = m_runner->CurrentProtocol();
        const QString checksum = ProtocolChecksum(protocol);
        // The header was written before this run began, so the protocol's name and checksum are
        // added to the open session here.
        m_record->SetMeta(QStringLiteral("protocol_name"), protocol.name);
        m_record->SetMeta(QStringLiteral("protocol_checksum"), checksum);
        Event(SessionEventKind::ProtocolNote, QLatin1String(kProtocolSource),
              QStringLiteral("protocol \"%1\" started (sha256 %2)").arg(protocol.name, checksum));
    });
    connect(runner, &ProtocolRunner::stepStarted, this,
            [this](const StepPath& path, qint64 plannedMs, qint64 actualMs) {
                const std::vector<ProtocolStep>& steps = m_runner->CurrentProtocol().steps;
                // The path may lead to no step; the summary is then left empty and the event is
                // still written.
                const ProtocolStep* step = StepAt(steps, path);
                Event(SessionEventKind::ProtocolStep, QLatin1String(kProtocolSource),
                      QStringLiteral("%1: %2 (planned at %3, started at %4 of the run)")
                          .arg(DescribePath(steps, path), step ? SummarizeStep(*step) : QString(),
                               FormatSeconds(plannedMs), FormatSeconds(actualMs)));
            });
    connect(runner, &ProtocolRunner::noteRequested, this, [this](const QString& text) {
        Event(SessionEventKind::ProtocolNote, QLatin1String(kProtocolSource), text);
    });
    connect(
        runner, &ProtocolRunner::finished, this,
        [this](ProtocolRunner::Outcome outcome, const QString& reason) {
            // Uses the enumerator's own name from Qt's meta-object, so renaming an Outcome value
            // changes the text in new records.
            QString text =
                QStringLiteral("protocol ended: %1")
                    .arg(QLatin1String(QMetaEnum::fromType<ProtocolRunner::Outcome>().valueToKey(
                        static_cast<int>(outcome))));
            if (!reason.isEmpty())
                text += QStringLiteral(" (%1)").arg(reason);
            Event(SessionEventKind::ProtocolNote, QLatin1String(kProtocolSource), text);
        });
}

// Needed when the slots change during a session, since the header took them only at its start.
// Without an open session nothing is lost: the next header asks for them again.
void SessionBinding::UpdateSlots() {
    if (!Open() || m_failed || !m_slots)
        return;
    // As the header stores them: a JSON array of quantity keys.
    m_record->SetMeta(
        QStringLiteral("slots"),
        QString::fromUtf8(
            QJsonDocument(QJsonArray::fromStringList(m_slots())).toJson(QJsonDocument::Compact)));
}

// Without an open session the note is dropped, and the caller is not told.
void SessionBinding::RecordUserNote(const QString& text) {
    Event(SessionEventKind::UserNote, QStringLiteral("user"), text);
}

// The common way into the record for all events. The time is that of this call, not one handed
// over by the sender, so handlers should call it without delay.
void SessionBinding::Event(SessionEventKind kind, const QString& source, const QString& text,
                           const QString& verdict) {
    if (!Open() || m_failed)
        return;
    const qint64 now = m_clock->SteadyNs();
    m_record->RecordEvent(kind, source, text, now, m_clock->UtcAt(now), verdict);
}

// Hashes the protocol as ProtocolFile::Serialize writes it, not the bytes of a file it was loaded
// from. The result is 64 hex digits.
QString SessionBinding::ProtocolChecksum(const Protocol& protocol) {
    return QString::fromLatin1(
        QCryptographicHash::hash(ProtocolFile::Serialize(protocol), QCryptographicHash::Sha256)
            .toHex());
}
