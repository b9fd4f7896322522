#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

// What the hub reads out of a node's messages. Nodes of other versions may
// send more than this: every field the hub does not know is kept in the
// stored body and otherwise ignored, and a message it cannot read at all is
// dropped (and counted) without harm.
struct LabSample {
    QString quantity;
    QString unit;  // may be empty
    qint64 tMs = 0;
    double value = 0;
};

struct NodeEvent {
    qint64 tMs = 0;
    QString kind;      // the node's own name for it ("command", "alarm", "protocolStep", ...)
    QJsonObject body;  // the whole event as the node sent it
};

// An alarm read from an event or a state: enough for the cards and the alerts.
struct BoardAlarm {
    QString name;
    QString severity;  // "info", "warn", "error", "critical" (empty: not said)
    QString text;
    bool active = true;
    bool acknowledged = false;
};

struct NodeBirth {
    bool online = false;
    qint64 tMs = 0;    // the birth's "started", or 0
    QJsonObject body;  // empty for the broker's "offline" will
    QStringList boards;
    QString version;
};

namespace LabMessage {

// Time as milliseconds since the epoch from a number (ms, or seconds when
// below 1e11) or an ISO 8601 string; 0 when it is neither.
qint64 TimeOf(const QJsonValue& v);
// The first of the usual time members of an object ("t", "time", "ts", "ms", "at", "sent").
qint64 TimeIn(const QJsonObject& o);

// Values (also a backlog's): {"t":..,"values":{"flow":1.2,..}}, {"values":[{"t":..,..}]},
// entries {"t":..,"quantity":"flow","value":1.2,"unit":".."}, or an array of any of them.
// Entries without their own time take `fallbackMs`.
QVector<LabSample> ParseValues(const QJsonValue& payload, qint64 fallbackMs);
// Events (also a backlog's): one event object, {"events":[..]}, or an array.
QVector<NodeEvent> ParseEvents(const QJsonValue& payload, qint64 fallbackMs);
// A backlog message: values and events in one, told apart by their shape.
void ParseBacklog(const QJsonValue& payload, qint64 fallbackMs, QVector<LabSample>* samples,
                  QVector<NodeEvent>* events);
// The retained birth, or the will ("offline" as text or {"online":false}).
NodeBirth ParseStatus(const QByteArray& payload, qint64 receivedMs);

// An alarm event's reading (kind mentions "alarm"); false for other events.
bool AlarmOf(const NodeEvent& event, BoardAlarm* alarm);
// The active alarms a state lists.
QVector<BoardAlarm> AlarmsOf(const QJsonObject& state);
// Severity order: info 0, warn 1, error 2, critical 3; unknown -1.
int SeverityRank(const QString& severity);

// The payload as JSON; null when it is not JSON.
QJsonValue Json(const QByteArray& payload, bool* ok);

}  // namespace LabMessage
