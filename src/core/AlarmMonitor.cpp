/*
 * Turns sensor values, silent streams and a lost port into alarms and runs the switch-off that an
 * alarm's action asks for. Values enter through OnState or OnValue into one Watch per sensor kind;
 * Evaluate holds them against the kind's rule, and EvaluateSide keeps the trip state of the high
 * and low side apart. Poll must be called regularly, since hold times that end between values and
 * streams that fall silent are noticed there. Every alarm goes through Raise, which numbers, logs
 * and stores it, calls the gate and then emits alarmRaised.
 */
#include "core/AlarmMonitor.h"

#include "board/Quantities.h"
#include "board/ReplyParser.h"
#include "core/CommandGate.h"
#include "link/LinkCommands.h"
#include "settings/ErrorLog.h"
#include "settings/SteadyClock.h"

namespace {

QString WithUnit(double value, SensorKind kind) {
    const QString unit = QuantityUnit(kind);
    const QString number = QString::number(value, 'g', 6);
    return unit.isEmpty() ? number : number + u' ' + unit;
}

}  // namespace

QString AlarmKindName(SafetyAlarm::Kind kind) {
    switch (kind) {
        case SafetyAlarm::Kind::High:
            return QStringLiteral("high");
        case SafetyAlarm::Kind::Low:
            return QStringLiteral("low");
        case SafetyAlarm::Kind::NoData:
            return QStringLiteral("no data");
        case SafetyAlarm::Kind::PortLost:
            return QStringLiteral("port lost");
        case SafetyAlarm::Kind::OffCurve:
            return QStringLiteral("off its curve");
        case SafetyAlarm::Kind::CalibrationOld:
            return QStringLiteral("calibration old");
    }
    return {};
}

AlarmMonitor::AlarmMonitor(CommandGate& gate, const IClock* clock, QObject* parent)
    : QObject(parent), m_gate(gate), m_clock(clock) {
    if (m_clock == nullptr) {
        m_ownClock = std::make_unique<SteadyClock>();
        m_clock = m_ownClock.get();
    }
}

AlarmMonitor::~AlarmMonitor() = default;

void AlarmMonitor::SetSettings(const AlarmSettings& settings) {
    m_settings = settings;
    for (const QString& line : SanitizeAlarms(m_settings))
        TraceDebug("%s", qPrintable(line));
    // New thresholds start from a clean slate: a side tripped under the old
    // rule would otherwise never clear, or clear on the wrong value.
    for (Watch& watch : m_watch) {
        // The last value, the silence state and alarms already raised stay. With since back at -1,
        // Poll leaves the side alone until the next OnValue, which starts a new hold time if that
        // value is beyond the new threshold.
        watch.high = Side();
        watch.low = Side();
    }
}

void AlarmMonitor::OnValue(SensorKind kind, double value) {
    const int k = static_cast<int>(kind);
    if (k <= 0 || k >= kSensorKindCount)
        return;
    Watch& watch = m_watch[k];
    const qint64 now = m_clock->SteadyMs();
    watch.lastValue = value;
    watch.lastValueMs = now;
    // The first value after a silence ends it here, without waiting for Poll; the no-data alarm
    // stays in the history as it is.
    if (watch.stale) {
        watch.stale = false;
        AddEvent(QStringLiteral("%1: values again").arg(QuantityLabel(kind)));
        emit staleChanged(kind, false);
    }
    Evaluate(kind, watch, now);
}

void AlarmMonitor::OnState(const DeviceState& state) {
    for (int k = 1; k < kSensorKindCount; ++k) {
        Watch& watch = m_watch[k];
        // The counter is compared, not the value, so a repeated 2.5 still counts as fresh. Several
        // values parsed between two calls come through as one: a counter going from 7 to 10 gives
        // a single OnValue.
        if (state.valueCount[k] == watch.seenCount)
            continue;
        watch.seenCount = state.valueCount[k];
        OnValue(static_cast<SensorKind>(k), QuantityValue(state, static_cast<SensorKind>(k)));
    }
}

void AlarmMonitor::Evaluate(SensorKind kind, Watch& watch, qint64 now) {
    const AlarmRule& rule = m_settings.rules[static_cast<int>(kind)];
    const double v = watch.lastValue;
    if (rule.hasHigh) {
        EvaluateSide(kind, watch.high, SafetyAlarm::Kind::High, v > rule.high,
                     v < rule.high - rule.hysteresis, rule.high, v, now);
    }
    if (rule.hasLow) {
        EvaluateSide(kind, watch.low, SafetyAlarm::Kind::Low,
                     v<rule.low, v> rule.low + rule.hysteresis, rule.low, v, now);
    }
}

// Steps one side through inside, holding and tripped. With a high threshold of 5, a hysteresis of
// 0.5 and a hold of 200 ms, a value of 5.2 at 1000 ms sets since to 1000 and raises the alarm at
// the first call from 1200 ms on. A later 4.8 changes nothing, as it is not below 4.5; 4.4 clears
// the side, and the next 5.2 starts a new hold time.
void AlarmMonitor::EvaluateSide(SensorKind kind, Side& side, SafetyAlarm::Kind alarmKind,
                                bool beyond, bool cleared, double threshold, double value,
                                qint64 now) {
    if (side.tripped) {
        // Only a value back past the hysteresis band rearms the side.
        if (cleared) {
            side.tripped = false;
            side.since = -1;
            AddEvent(QStringLiteral("%1 back inside its limits: %2")
                         .arg(QuantityLabel(kind), WithUnit(value, kind)));
        }
        return;
    }
    if (!beyond) {
        side.since = -1;  // a shorter excursion leaves nothing behind
        return;
    }
    if (side.since < 0)
        side.since = now;
    const AlarmRule& rule = m_settings.rules[static_cast<int>(kind)];
    if (now - side.since < rule.holdMs)
        return;
    side.tripped = true;
    SafetyAlarm alarm;
    alarm.kind = alarmKind;
    alarm.quantity = kind;
    alarm.value = value;
    alarm.threshold = threshold;
    alarm.action = rule.action;
    alarm.text = QStringLiteral("%1 %2 %3 %4 for %5 ms")
                     .arg(QuantityLabel(kind), WithUnit(value, kind),
                          alarmKind == SafetyAlarm::Kind::High ? QStringLiteral("above")
                                                               : QStringLiteral("below"),
                          WithUnit(threshold, kind))
                     .arg(now - side.since);
    Raise(std::move(alarm), rule.channels);
}

void AlarmMonitor::Poll() {
    const qint64 now = m_clock->SteadyMs();
    const bool connected = m_gate.Link().IsBoardConnected();
    for (int k = 1; k < kSensorKindCount; ++k) {
        const auto kind = static_cast<SensorKind>(k);
        Watch& watch = m_watch[k];
        // Hold times run out even when the next value is late.
        if (watch.lastValueMs >= 0 && (watch.high.since >= 0 || watch.low.since >= 0))
            Evaluate(kind, watch, now);

        const bool streaming = connected && m_gate.Link().IsStreamOn(kind);
        // A stream that is off cannot be silent: forgetting watchSince makes the count start anew
        // once it is on again. The high and low sides keep their state.
        if (!streaming) {
            watch.watchSince = -1;
            if (watch.stale) {
                watch.stale = false;
                emit staleChanged(kind, false);
            }
            continue;
        }
        if (watch.watchSince < 0)
            watch.watchSince = now;
        // Silence counts from the later of the two times. If the last value came at 2000 ms and
        // the stream is first seen on at 10000 ms, a noDataMs of 3000 raises nothing up to 13000
        // ms, although the value is then 11000 ms old.
        const qint64 heard = std::max(watch.watchSince, watch.lastValueMs);
        if (watch.stale || now - heard <= m_settings.noDataMs)
            continue;
        // Set ahead of the signal and Raise, so that a slot calling Poll finds this silence
        // already reported.
        watch.stale = true;
        emit staleChanged(kind, true);
        SafetyAlarm alarm;
        alarm.kind = SafetyAlarm::Kind::NoData;
        alarm.quantity = kind;
        alarm.value = watch.lastValue;
        alarm.action = m_settings.noDataAction;
        alarm.text =
            QStringLiteral("%1: no data for %2 ms").arg(QuantityLabel(kind)).arg(now - heard);
        Raise(std::move(alarm), m_settings.noDataChannels);
    }
}

void AlarmMonitor::OnPortLost(const QString& portName) {
    SafetyAlarm alarm;
    alarm.kind = SafetyAlarm::Kind::PortLost;
    alarm.action = m_settings.portLostAction;
    alarm.text = QStringLiteral("The board on %1 was lost; check its cable.").arg(portName);
    Raise(std::move(alarm), 0x3f);
}

void AlarmMonitor::RaiseFinding(SafetyAlarm::Kind kind, SensorKind quantity,
                                AlarmAction action, const QString& text) {
    SafetyAlarm alarm;
    alarm.kind = kind;
    alarm.quantity = quantity;
    // Raise switches outputs off by the action, so capping it at Warn is what keeps a finding from
    // touching the gate; the channel mask of 0 goes unused.
    alarm.action = action == AlarmAction::Note ? AlarmAction::Note : AlarmAction::Warn;
    alarm.text = text;
    Raise(std::move(alarm), 0);
}

void AlarmMonitor::OnBoardConnected() {
    const qint64 now = m_clock->SteadyMs();
    for (Watch& watch : m_watch) {
        watch.watchSince = -1;
        // A kind that had a value counts as heard now; -1 must stay, since Beyond and AgeMs take
        // it for no value yet.
        watch.lastValueMs = watch.lastValueMs >= 0 ? now : -1;
    }
}

// Completes what the callers fill in part: id, time and acknowledged state are set here. A Note
// starts out acknowledged, so UnacknowledgedCount passes over it.
void AlarmMonitor::Raise(SafetyAlarm alarm, std::uint8_t channels) {
    alarm.id = m_nextId++;
    alarm.raisedAt = m_clock->Utc().toLocalTime();
    alarm.acknowledged = alarm.action == AlarmAction::Note;
    const QString line = QStringLiteral("Alarm %1 (%2): %3")
                             .arg(alarm.id)
                             .arg(AlarmActionName(alarm.action), alarm.text);
    AddEvent(line);
    LogError(line);
    // At 500 entries the oldest alarm goes, acknowledged or not.
    if (m_alarms.size() >= kAlarmHistorySize)
        m_alarms.pop_front();
    m_alarms.push_back(alarm);
    // The action first: the outputs stop before anyone is told.
    switch (alarm.action) {
        case AlarmAction::ChannelsOff:
            m_gate.ChannelsOff(channels, CommandSource::Safety, alarm.text);
            break;
        case AlarmAction::AllOff:
        case AlarmAction::AllBoardsOff:  // the other boards: BoardRack
            m_gate.AllOff(CommandSource::Safety, alarm.text);
            break;
        default:
            break;
    }
    emit alarmRaised(alarm);
    emit alarmsChanged();
}

void AlarmMonitor::Acknowledge(int id) {
    for (SafetyAlarm& alarm : m_alarms) {
        // An unknown id or a second call for the same alarm runs through the loop without effect,
        // so an alarm keeps its first acknowledgement time.
        if (alarm.id != id || alarm.acknowledged)
            continue;
        alarm.acknowledged = true;
        alarm.acknowledgedAt = m_clock->Utc().toLocalTime();
        const QString line = QStringLiteral("Alarm %1 acknowledged").arg(id);
        AddEvent(line);
        LogError(line);
        emit alarmsChanged();
        return;
    }
}

void AlarmMonitor::AcknowledgeAll() {
    for (const SafetyAlarm& alarm : m_alarms) {
        if (!alarm.acknowledged)
            Acknowledge(alarm.id);
    }
}

// Compares with the bare thresholds, so it can differ from the trip state: with a high threshold
// of 5 and a hysteresis of 0.5, a side that tripped is still tripped at 4.8 while this returns
// none.
std::optional<SafetyAlarm::Kind> AlarmMonitor::Beyond(SensorKind kind) const {
    const int k = static_cast<int>(kind);
    if (k <= 0 || k >= kSensorKindCount || m_watch[k].lastValueMs < 0)
        return std::nullopt;
    const AlarmRule& rule = m_settings.rules[k];
    const double v = m_watch[k].lastValue;
    if (rule.hasHigh && v > rule.high)
        return SafetyAlarm::Kind::High;
    if (rule.hasLow && v < rule.low)
        return SafetyAlarm::Kind::Low;
    return std::nullopt;
}

bool AlarmMonitor::IsStale(SensorKind kind) const {
    const int k = static_cast<int>(kind);
    return k > 0 && k < kSensorKindCount && m_watch[k].stale;
}

qint64 AlarmMonitor::AgeMs(SensorKind kind) const {
    const int k = static_cast<int>(kind);
    if (k <= 0 || k >= kSensorKindCount || m_watch[k].lastValueMs < 0)
        return -1;
    return m_clock->SteadyMs() - m_watch[k].lastValueMs;
}

int AlarmMonitor::UnacknowledgedCount() const {
    int n = 0;
    for (const SafetyAlarm& alarm : m_alarms)
        n += alarm.acknowledged ? 0 : 1;
    return n;
}

void AlarmMonitor::AddEvent(const QString& text) {
    if (m_events.size() >= kEventHistorySize)
        m_events.pop_front();
    m_events.push_back({m_clock->Utc().toLocalTime(), text});
    emit eventRecorded(m_events.back());
}
