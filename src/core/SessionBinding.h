#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>

#include "record/SessionRecordModule.h"
#include "settings/RecordSettings.h"
#include "settings/SteadyClock.h"

class Instrument;
class ProtocolRunner;
struct CommandRecord;
struct Protocol;
struct LinkSample;
struct SafetyAlarm;

// Keeps the session record of the instrument: a session from the moment a
// board has identified itself until it is disconnected or lost, with every
// value the link takes, every command the gate judged, alarms and their
// acknowledgements, and the protocol runs. The header names the board (its
// name at the start and its identity); a rename later is an event. QtCore
// only, so the window and the programs without one record alike. The
// recorder is loaded at the first session, not before.
class SessionBinding : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<ISessionRecord>(QString* error)>;
    explicit SessionBinding(Instrument& instrument, QObject* parent = nullptr);
    ~SessionBinding() override;  // ends the open session; its writes finish

    // Default: the record module next to the program or where it is installed.
    void SetFactory(Factory factory) { m_factory = std::move(factory); }
    // The clock events are stamped with (values bring their own time of
    // arrival); it must outlive the binding. Default: the steady clock.
    void SetClock(const IClock* clock) { m_clock = clock ? clock : &m_steadyClock; }
    // Apply from the next session. Loaded from the settings at construction.
    void SetSettings(const RecordSettings& settings);
    const RecordSettings& Settings() const { return m_settings; }
    // The sensor slots' quantity keys for the header; the window has slots,
    // the programs without a window do not.
    void SetSlotsProvider(std::function<QStringList()> provider) { m_slots = std::move(provider); }
    // The slots changed: the open session's header follows.
    void UpdateSlots();
    // The runner whose starts, steps, notes and ends go into the record.
    void AttachRunner(ProtocolRunner* runner);
    void RecordUserNote(const QString& text);

    bool IsRecording() const;
    // The file of the session open now (or the last one); empty before the first.
    QString CurrentPath() const { return m_path; }
    QString DataFolder() const { return m_settings.EffectiveFolder(); }

    // SHA-256 of the protocol in its file form, as the header names it.
    static QString ProtocolChecksum(const Protocol& protocol);

signals:
    void sessionStarted(const QString& path);
    void sessionFinished(const QString& path);
    // Told once per session (a full disk, an unwritable folder); once per run
    // when the recorder cannot be loaded at all. The record has stopped.
    void recordingFailed(const QString& message);

private:
    void OnConnectingChanged(bool connecting);
    void OnIdentified();
    void OnRenamed(const QString& name);
    void BeginSession();
    void EndSession(SessionEventKind kind, const QString& text);
    void OnSamples(const std::vector<LinkSample>& samples);
    void OnCommand(const CommandRecord& record);
    void OnAlarm(const SafetyAlarm& alarm);
    void OnAlarmsChanged();
    void Event(SessionEventKind kind, const QString& source, const QString& text,
               const QString& verdict = {});
    SessionHeader Header() const;
    bool Open() const { return m_open && m_record; }

    Instrument& m_instrument;
    Factory m_factory;
    SteadyClock m_steadyClock;
    const IClock* m_clock = &m_steadyClock;
    RecordSettings m_settings;
    std::function<QStringList()> m_slots;
    std::unique_ptr<ISessionRecord> m_record;
    QPointer<ProtocolRunner> m_runner;
    QSet<int> m_unacknowledged;  // alarm ids raised in this session, not yet acknowledged
    QString m_path;
    QString m_boardName;        // the board's name as the open session knows it
    bool m_open = false;        // between Begin and End
    bool m_failed = false;      // this session's record stopped
    bool m_loadFailed = false;  // the recorder could not be loaded: not tried again
};
