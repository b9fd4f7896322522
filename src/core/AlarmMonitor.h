#pragma once

#include <QDateTime>
#include <QObject>
#include <deque>
#include <optional>

#include "board/DeviceTypes.h"
#include "limits/SafetySettings.h"

class CommandGate;
class IClock;
struct DeviceState;

struct SafetyAlarm {
    enum class Kind : std::uint8_t {
        High,
        Low,
        NoData,
        PortLost,
        OffCurve,        // the flow left its calibration curve's band
        CalibrationOld,  // a calibration in use is older than the set age
    };
    int id = 0;
    Kind kind = Kind::High;
    SensorKind quantity = SensorKind::None;
    double value = 0;
    double threshold = 0;
    AlarmAction action = AlarmAction::Warn;
    QDateTime raisedAt;
    bool acknowledged = false;  // a note needs no acknowledgement
    QDateTime acknowledgedAt;
    QString text;
};

struct SafetyEvent {
    QDateTime time;
    QString text;
};

// Watches the streamed values and the link: thresholds with hysteresis and
// hold time, silent streams, a lost port. A tripped alarm runs its action
// through the gate at once. Alarms of warn and above stay latched until
// the user acknowledges them, whatever the value does meanwhile.
class AlarmMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kAlarmHistorySize = 500;
    static constexpr std::size_t kEventHistorySize = 1000;

    // The gate and the clock must outlive the monitor; no clock: the system's.
    explicit AlarmMonitor(CommandGate& gate, const IClock* clock = nullptr,
                          QObject* parent = nullptr);
    ~AlarmMonitor() override;

    void SetSettings(const AlarmSettings& settings);
    const AlarmSettings& Settings() const { return m_settings; }

    // A value of the quantity arrived, in the units the user sees.
    void OnValue(SensorKind kind, double value);
    // Every kind whose value count moved since the last call.
    void OnState(const DeviceState& state);
    // Hold times that ran out between values and silent streams; call it on
    // every refresh of the window (or more often).
    void Poll();
    void OnPortLost(const QString& portName);
    // A finding of a watch beside the thresholds (the flow curve's check):
    // kept, logged and shown as the others; it switches nothing off, so
    // only Note and Warn are taken (anything else counts as Warn).
    void RaiseFinding(SafetyAlarm::Kind kind, SensorKind quantity, AlarmAction action,
                      const QString& text);
    // The board is there again: silence is counted from now.
    void OnBoardConnected();

    // Something worth a line in the events that is no alarm (a bubble, say).
    void RecordEvent(const QString& text) { AddEvent(text); }

    void Acknowledge(int id);
    void AcknowledgeAll();

    bool IsStale(SensorKind kind) const;
    // The threshold the quantity's last value is beyond (High or Low), none
    // while it is inside or there is no value yet. Hold times and
    // acknowledgements change nothing: it says where the value is.
    std::optional<SafetyAlarm::Kind> Beyond(SensorKind kind) const;
    // Time since the quantity's last value, -1 before the first one.
    qint64 AgeMs(SensorKind kind) const;
    // Alarms of warn and above that wait for the user.
    int UnacknowledgedCount() const;
    const std::deque<SafetyAlarm>& Alarms() const { return m_alarms; }
    const std::deque<SafetyEvent>& Events() const { return m_events; }

signals:
    void alarmRaised(const SafetyAlarm& alarm);
    void alarmsChanged();
    void staleChanged(SensorKind kind, bool stale);
    void eventRecorded(const SafetyEvent& event);

private:
    struct Side {
        qint64 since = -1;  // when the value first went past, -1: inside
        bool tripped = false;
    };
    struct Watch {
        Side high;
        Side low;
        double lastValue = 0;
        qint64 lastValueMs = -1;
        qint64 watchSince = -1;  // the stream was first seen on, -1: off
        std::uint32_t seenCount = 0;
        bool stale = false;
    };

    void Evaluate(SensorKind kind, Watch& watch, qint64 now);
    void EvaluateSide(SensorKind kind, Side& side, SafetyAlarm::Kind alarmKind, bool beyond,
                      bool cleared, double threshold, double value, qint64 now);
    void Raise(SafetyAlarm alarm, std::uint8_t channels);
    void AddEvent(const QString& text);

    CommandGate& m_gate;
    const IClock* m_clock;
    std::unique_ptr<IClock> m_ownClock;
    AlarmSettings m_settings;
    Watch m_watch[kSensorKindCount];
    std::deque<SafetyAlarm> m_alarms;
    std::deque<SafetyEvent> m_events;
    int m_nextId = 1;
};

QString AlarmKindName(SafetyAlarm::Kind kind);
