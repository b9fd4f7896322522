/*
 * Turns values, setpoints, events and header entries into one kind of queue entry and hands them
 * to the SessionWriter of the open session, which stores them on its own thread. Begin makes that
 * writer, and End tells it to finish and parks it in m_finishing until its thread can be joined.
 * News from the writer comes back through the event loop, so the members here are touched on the
 * recorder's thread alone. The session number decides whether such news still concerns the open
 * session.
 */
#include "record/SessionRecorder.h"

#include <QPointer>

#include "board/CommandText.h"
#include "board/Quantities.h"
#include "record/SessionFolder.h"
#include "record/SessionRecordModule.h"
#include "record/SessionWriter.h"
#include "settings/SteadyClock.h"

using Entry = SessionWriter::Entry;

SessionRecorder::SessionRecorder(QObject* parent)
    : QObject(parent), m_folder(SessionFolder::DefaultPath()) {}

// End only asks the writer to finish; the joins then block until each parked writer has written
// its queue and its thread has ended.
SessionRecorder::~SessionRecorder() {
    End();
    for (auto& writer : m_finishing)
        writer->Join();
}

void SessionRecorder::Begin(const SessionHeader& header) {
    Begin(header, SteadyClock::NowNs(), QDateTime::currentDateTimeUtc());
}

void SessionRecorder::Begin(const SessionHeader& header, qint64 monoNs, const QDateTime& utc) {
    End();
    ReapFinished();
    // End has already raised the number if a session was open, so numbers may skip: the first
    // session is 1, ending it gives 2, and the next one is 3.
    const quint64 session = ++m_session;
    m_failed = false;
    m_currentPath.clear();
    QPointer<SessionRecorder> self(this);
    SessionWriter::Callbacks callbacks;
    // The writer's thread reports through the event loop; a failure notice
    // that arrives after its session ended is dropped.
    callbacks.started = [self, session](const QString& path) {
        QMetaObject::invokeMethod(
            self,
            [self, session, path] {
                if (!self)
                    return;
                // A late notice must not overwrite the path of a newer session, but the signal
                // below still goes out, since that file does exist.
                if (self->m_session == session)
                    self->m_currentPath = path;
                emit self->sessionStarted(path);
            },
            Qt::QueuedConnection);
    };
    callbacks.failed = [self, session](const QString& message) {
        QMetaObject::invokeMethod(
            self,
            [self, session, message] {
                // m_failed keeps the signal to one per session. The writer stays in m_writer after
                // a failure and refuses further entries until End or the next Begin.
                if (self && self->m_session == session && !self->m_failed) {
                    self->m_failed = true;
                    emit self->recordingFailed(message);
                }
            },
            Qt::QueuedConnection);
    };
    callbacks.finished = [self](const QString& path) {
        QMetaObject::invokeMethod(
            self,
            [self, path] {
                if (self) {
                    // No session check here: a writer normally finishes after End has moved the
                    // number on.
                    self->ReapFinished();
                    emit self->sessionFinished(path);
                }
            },
            Qt::QueuedConnection);
    };
    SessionWriter::Options options;
    options.folder = m_folder;
    options.folderCapBytes = m_folderCap;
    options.flushIntervalMs = m_flushIntervalMs;
    options.queueCapacity = m_queueCapacity;
    // The writer's thread starts inside this constructor and may report before Begin returns. The
    // queued calls wait for the event loop, so they find m_writer already set.
    m_writer = std::make_unique<SessionWriter>(options, header, monoNs, utc.toMSecsSinceEpoch(),
                                               std::move(callbacks));
}

void SessionRecorder::End() {
    if (!m_writer)
        return;
    // Finish sets a flag and wakes the thread without waiting for it. The move then leaves
    // m_writer null, which makes a second End do nothing and Push discard what comes between
    // sessions.
    m_writer->Finish();
    m_finishing.push_back(std::move(m_writer));
    // From here on, a failure notice of the ended session no longer matches.
    ++m_session;
}

// Joins only writers that report Done, so it hardly blocks. One still busy stays in the list for a
// later call or the destructor.
void SessionRecorder::ReapFinished() {
    std::erase_if(m_finishing, [](const std::unique_ptr<SessionWriter>& writer) {
        if (!writer->Done())
            return false;
        writer->Join();
        return true;
    });
}

// The failure notice is queued, so this can stay true for a moment after the writer has stopped.
bool SessionRecorder::IsRecording() const {
    return m_writer && !m_failed;
}

int SessionRecorder::Backlog() const {
    return m_writer ? m_writer->Backlog() : 0;
}

quint64 SessionRecorder::Dropped() const {
    return m_writer ? m_writer->Dropped() : 0;
}

// The meaning of a to d depends on the type: kind, source, text and verdict for an event, key and
// value for a meta entry, unused for samples and setpoints.
void SessionRecorder::Push(int type, int quantity, double value, qint64 monoNs,
                           const QDateTime& utc, QString a, QString b, QString c, QString d) {
    if (!m_writer)
        return;
    Entry entry;
    entry.type = static_cast<Entry::Type>(type);
    entry.quantity = quantity;
    entry.value = value;
    entry.monoNs = monoNs;
    entry.utcMs = utc.toMSecsSinceEpoch();
    entry.a = std::move(a);
    entry.b = std::move(b);
    entry.c = std::move(c);
    entry.d = std::move(d);
    // The result is ignored: the writer itself counts entries refused by a full queue and notes
    // the number in the file.
    m_writer->Push(std::move(entry));
}

void SessionRecorder::RecordValue(SensorKind kind, double value, qint64 monoNs,
                                  const QDateTime& utc) {
    Push(static_cast<int>(Entry::Type::Sample), static_cast<int>(kind), value, monoNs, utc);
}

void SessionRecorder::RecordSetpoint(SensorKind steered, double value, qint64 monoNs,
                                     const QDateTime& utc) {
    // Same quantity number as a sample; the type alone makes the writer store it under the
    // setpoint prefix.
    Push(static_cast<int>(Entry::Type::Setpoint), static_cast<int>(steered), value, monoNs, utc);
}

void SessionRecorder::RecordEvent(SessionEventKind kind, const QString& source, const QString& text,
                                  qint64 monoNs, const QDateTime& utc, const QString& verdict) {
    Push(static_cast<int>(Entry::Type::Event), 0, 0.0, monoNs, utc, SessionEventKindName(kind),
         source, text, verdict);
}

void SessionRecorder::RecordCommand(const BoardCommand& command, CommandSource source,
                                    const Verdict& verdict, qint64 monoNs, const QDateTime& utc,
                                    const QString& sourceName) {
    QString who = SourceName(source);
    // A protocol command with the source name "wash" is stored as "protocol:wash", and without a
    // name as "protocol".
    if (!sourceName.isEmpty())
        who += QLatin1Char(':') + sourceName;
    RecordEvent(SessionEventKind::Command, who, CommandText(command), monoNs, utc,
                VerdictText(verdict));
}

void SessionRecorder::RecordUserNote(const QString& text, qint64 monoNs, const QDateTime& utc) {
    RecordEvent(SessionEventKind::UserNote, QStringLiteral("user"), text, monoNs, utc);
}

void SessionRecorder::SetMeta(const QString& key, const QString& value) {
    // The zero times are fillers, as the writer reads only key and value of a meta entry. Setting
    // a key again replaces its value.
    Push(static_cast<int>(Entry::Type::Meta), 0, 0.0, 0, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC),
         key, value);
}

QString SessionRecorder::SourceName(CommandSource source) {
    switch (source) {
        case CommandSource::Manual:
            return QStringLiteral("manual");
        case CommandSource::Timer:
            return QStringLiteral("timer");
        case CommandSource::Regulation:
            return QStringLiteral("regulation");
        case CommandSource::Protocol:
            return QStringLiteral("protocol");
        case CommandSource::Api:
            return QStringLiteral("api");
        case CommandSource::Safety:
            return QStringLiteral("safety");
        case CommandSource::Calibration:
            return QStringLiteral("calibration");
        case CommandSource::FlowLoop:
            return QStringLiteral("flow loop");
    }
    return QStringLiteral("unknown");
}

QString SessionRecorder::VerdictText(const Verdict& verdict) {
    return RecordedVerdictText(verdict);
}
