/*
 * Turns loosely shaped JSON from the nodes into samples, events, alarms and births. The walkers go
 * down through arrays and wrapper objects, trying several member names for the same thing, and
 * append what they recognise to the caller's list. Anything else is passed over without an error,
 * so an empty result is normal. Time is looked for in each entry first, with the caller's fallback
 * used when none is found. ParseBacklog is built on the value and event readers and tells the two
 * apart by what they return.
 */
#include "hub/LabMessage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace LabMessage {

namespace {

constexpr qint64 kMaxEntries = 100000;  // per message; a node sends far fewer

// Order matters here and in the lists below: the first key that gives a usable result wins.
const char* const kTimeKeys[] = {"t", "time", "ts", "ms", "timeMs", "at", "sent"};
const char* const kQuantityKeys[] = {"quantity", "kind", "q", "name"};
const char* const kValueKeys[] = {"value", "v"};
const char* const kEventKindKeys[] = {"kind", "type", "event"};

bool IsNumber(const QJsonValue& v) {
    return v.isDouble() && std::isfinite(v.toDouble());
}

// A value member: a number, or {"value": n, "unit": ".."}.
bool ValueOf(const QJsonValue& v, double* value, QString* unit) {
    if (IsNumber(v)) {
        *value = v.toDouble();
        return true;
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        // A bare number leaves `unit` untouched, so callers pass in an empty string and can tell
        // that no unit was given.
        for (const char* key : kValueKeys) {
            if (IsNumber(o.value(QLatin1String(key)))) {
                *value = o.value(QLatin1String(key)).toDouble();
                *unit = o.value(QLatin1String("unit")).toString();
                return true;
            }
        }
    }
    return false;
}

bool IsQuantityName(const QString& name) {
    return !name.isEmpty() && name.size() <= 64 && !name.contains(QLatin1Char('/'));
}

// Declared ahead because the two walkers call each other.
void ValuesOfObject(const QJsonObject& o, qint64 fallbackMs, QVector<LabSample>* out, int depth);

void ValuesOfValue(const QJsonValue& v, qint64 fallbackMs, QVector<LabSample>* out, int depth) {
    // Bounds the recursion. For {"values":[{..}]} the outer value is depth 0, its list 1 and each
    // entry 2, so there is room for one more wrapper level; a list nested below that arrives at
    // depth 5 and is ignored.
    if (depth > 4 || out->size() >= kMaxEntries) {
        return;
    }
    if (v.isArray()) {
        for (const QJsonValue& e : v.toArray()) {
            ValuesOfValue(e, fallbackMs, out, depth + 1);
        }
    } else if (v.isObject()) {
        ValuesOfObject(v.toObject(), fallbackMs, out, depth + 1);
    }
}

void ValuesOfObject(const QJsonObject& o, qint64 fallbackMs, QVector<LabSample>* out, int depth) {
    const qint64 own = TimeIn(o);
    // This time also becomes the fallback for a nested list, so in
    // {"t":T,"values":[{"q":"flow","v":1}]} the sample gets T.
    const qint64 t = own > 0 ? own : fallbackMs;
    // An entry of one quantity.
    for (const char* qk : kQuantityKeys) {
        // A name without a usable number does not end the search:
        // {"name":"x","values":{"flow":1.2}} falls through to the lists below and still yields
        // flow.
        const QJsonValue q = o.value(QLatin1String(qk));
        if (!q.isString()) {
            continue;
        }
        for (const char* vk : kValueKeys) {
            const QJsonValue v = o.value(QLatin1String(vk));
            if (IsNumber(v) && IsQuantityName(q.toString())) {
                out->append(
                    {q.toString(), o.value(QLatin1String("unit")).toString(), t, v.toDouble()});
                return;
            }
        }
    }
    for (const char* listKey : {"values", "samples", "entries"}) {
        const QJsonValue list = o.value(QLatin1String(listKey));
        if (list.isArray()) {
            ValuesOfValue(list, t, out, depth);
            return;
        }
        if (list.isObject()) {
            const QJsonObject map = list.toObject();
            for (auto it = map.begin(); it != map.end(); ++it) {
                double value = 0;
                QString unit;
                if (IsQuantityName(it.key()) && ValueOf(it.value(), &value, &unit)) {
                    // A unit given with the value wins; otherwise the object's "units" map is
                    // asked under the same key, and the unit stays empty if that has none.
                    if (unit.isEmpty()) {
                        unit =
                            o.value(QLatin1String("units")).toObject().value(it.key()).toString();
                    }
                    out->append({it.key(), unit, t, value});
                }
            }
            return;
        }
    }
}

void EventsOfValue(const QJsonValue& v, qint64 fallbackMs, QVector<NodeEvent>* out, int depth) {
    if (depth > 4 || out->size() >= kMaxEntries) {
        return;
    }
    if (v.isArray()) {
        for (const QJsonValue& e : v.toArray()) {
            EventsOfValue(e, fallbackMs, out, depth + 1);
        }
        return;
    }
    if (!v.isObject()) {
        return;
    }
    const QJsonObject o = v.toObject();
    // Only an array makes this a wrapper; with any other "events" member the object is itself read
    // as one event.
    if (o.value(QLatin1String("events")).isArray()) {
        EventsOfValue(o.value(QLatin1String("events")), fallbackMs, out, depth + 1);
        return;
    }
    QString kind;
    for (const char* key : kEventKindKeys) {
        if (o.value(QLatin1String(key)).isString()) {
            kind = o.value(QLatin1String(key)).toString();
            break;
        }
    }
    // An object that names no kind, or one longer than 64 characters, is not taken as an event.
    if (kind.isEmpty() || kind.size() > 64) {
        return;
    }
    const qint64 own = TimeIn(o);
    out->append({own > 0 ? own : fallbackMs, kind, o});
}

// Stops at the first member that is a string, even an empty one, so a later key is not tried after
// "".
QString FirstString(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString()) {
            return v.toString();
        }
    }
    return {};
}

BoardAlarm AlarmOfObject(const QJsonObject& o) {
    BoardAlarm a;
    a.name = FirstString(o, {"alarm", "name", "id", "kind"});
    a.severity = FirstString(o, {"severity", "level"}).toLower();
    a.text = FirstString(o, {"text", "message", "why", "reason"});
    const QJsonValue active = o.value(QLatin1String("active"));
    // An alarm that does not say so counts as active, and as not acknowledged.
    a.active = active.isBool() ? active.toBool() : true;
    const QJsonValue acked = o.value(QLatin1String("acknowledged"));
    a.acknowledged = acked.isBool() && acked.toBool();
    return a;
}

}  // namespace

QJsonValue Json(const QByteArray& payload, bool* ok) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    *ok = error.error == QJsonParseError::NoError;
    if (!*ok) {
        return {};
    }
    if (doc.isArray()) {
        return doc.array();
    }
    return doc.object();
}

qint64 TimeOf(const QJsonValue& v) {
    if (IsNumber(v)) {
        const double d = v.toDouble();
        if (d <= 0 || d > 1e14) {
            return 0;
        }
        // Numbers below 1e11 are seconds: 1700000000.5 becomes 1700000000500, while 1700000000000
        // is kept as it is.
        return d < 1e11 ? qint64(std::llround(d * 1000.0)) : qint64(std::llround(d));
    }
    if (v.isString()) {
        // A string with no zone or offset is taken as the hub's local time.
        const QDateTime dt = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        return dt.isValid() ? dt.toMSecsSinceEpoch() : 0;
    }
    return 0;
}

qint64 TimeIn(const QJsonObject& o) {
    for (const char* key : kTimeKeys) {
        const qint64 t = TimeOf(o.value(QLatin1String(key)));
        // A member that is present but unreadable, zero or before 1970 does not end the search;
        // the next key is tried.
        if (t > 0) {
            return t;
        }
    }
    return 0;
}

QVector<LabSample> ParseValues(const QJsonValue& payload, qint64 fallbackMs) {
    QVector<LabSample> out;
    ValuesOfValue(payload, fallbackMs, &out, 0);
    return out;
}

QVector<NodeEvent> ParseEvents(const QJsonValue& payload, qint64 fallbackMs) {
    QVector<NodeEvent> out;
    EventsOfValue(payload, fallbackMs, &out, 0);
    return out;
}

void ParseBacklog(const QJsonValue& payload, qint64 fallbackMs, QVector<LabSample>* samples,
                  QVector<NodeEvent>* events) {
    if (payload.isObject()) {
        const QJsonObject o = payload.toObject();
        const bool hasValues =
            o.contains(QLatin1String("values")) || o.contains(QLatin1String("samples"));
        const bool hasEvents = o.value(QLatin1String("events")).isArray();
        if (hasValues || hasEvents) {
            if (hasValues) {
                // The whole object is passed, not just its list, so that its own time and "units"
                // still apply to the values.
                samples->append(ParseValues(o, fallbackMs));
            }
            if (hasEvents) {
                events->append(ParseEvents(o.value(QLatin1String("events")), fallbackMs));
            }
            return;
        }
        // One entry: an event has a kind but no value.
        QVector<LabSample> s = ParseValues(o, fallbackMs);
        // Values are tried first because "kind" can name either: {"kind":"flow","value":1.2} gives
        // a sample, {"kind":"alarm"} gives none and is read as an event.
        if (!s.isEmpty()) {
            samples->append(s);
        } else {
            events->append(ParseEvents(o, fallbackMs));
        }
        return;
    }
    if (payload.isArray()) {
        for (const QJsonValue& e : payload.toArray()) {
            ParseBacklog(e, fallbackMs, samples, events);
        }
    }
}

// Starts out offline, and each early return leaves it so: an empty, unreadable or non-object
// payload means the node is not online.
NodeBirth ParseStatus(const QByteArray& payload, qint64 receivedMs) {
    NodeBirth s;
    s.tMs = receivedMs;
    const QByteArray text = payload.trimmed();
    if (text.isEmpty() || text == "offline" || text == "\"offline\"") {
        return s;
    }
    bool ok = false;
    const QJsonValue json = Json(text, &ok);
    if (!ok || !json.isObject()) {
        return s;
    }
    const QJsonObject o = json.toObject();
    s.body = o;
    const QJsonValue online = o.value(QLatin1String("online"));
    const QString state = FirstString(o, {"state", "status"});
    // A boolean "online" decides. Without one, any object whose state is not "offline" means
    // online, even {}.
    s.online = online.isBool() ? online.toBool() : state != QLatin1String("offline");
    s.version = FirstString(o, {"version", "programVersion"});
    const QJsonValue boards = o.value(QLatin1String("boards"));
    for (const QJsonValue& b : boards.toArray()) {
        const QString name =
            b.isString() ? b.toString() : FirstString(b.toObject(), {"name", "board"});
        if (!name.isEmpty()) {
            s.boards.append(name);
        }
    }
    // "boards" may also be an object keyed by board name; the loop above then ran over an empty
    // array.
    if (boards.isObject()) {
        s.boards = boards.toObject().keys();
    }
    return s;
}

bool AlarmOf(const NodeEvent& event, BoardAlarm* alarm) {
    const QString kind = event.kind.toLower();
    if (!kind.contains(QLatin1String("alarm"))) {
        return false;
    }
    *alarm = AlarmOfObject(event.body);
    // AlarmOfObject falls back to "kind" for a name, which here is the event's own kind.
    // {"kind":"alarm"} would be an alarm called "alarm"; read again without that key it has no
    // name and the function returns false.
    if (alarm->name == event.kind) {
        alarm->name = FirstString(event.body, {"alarm", "name", "id"});
    }
    // The event's kind overrules the "active" and "acknowledged" members of its body.
    if (kind.contains(QLatin1String("ack"))) {
        alarm->acknowledged = true;
        alarm->active = false;
    } else if (kind.contains(QLatin1String("clear")) || kind.contains(QLatin1String("end"))) {
        alarm->active = false;
    }
    return !alarm->name.isEmpty();
}

QVector<BoardAlarm> AlarmsOf(const QJsonObject& state) {
    QVector<BoardAlarm> out;
    const QJsonValue alarms = state.value(QLatin1String("alarms"));
    // "activeAlarms" is read only when "alarms" is not an array; an empty "alarms" array therefore
    // means no alarms.
    const QJsonArray list =
        alarms.isArray() ? alarms.toArray() : state.value(QLatin1String("activeAlarms")).toArray();
    for (const QJsonValue& a : list) {
        BoardAlarm alarm;
        if (a.isString()) {
            alarm.name = a.toString();
        } else if (a.isObject()) {
            alarm = AlarmOfObject(a.toObject());
        }
        // Entries that are neither text nor object still have an empty name and drop out here, as
        // do those marked inactive.
        if (!alarm.name.isEmpty() && alarm.active) {
            out.append(alarm);
        }
    }
    return out;
}

int SeverityRank(const QString& severity) {
    const QString s = severity.toLower();
    if (s == QLatin1String("info") || s == QLatin1String("notice")) {
        return 0;
    }
    if (s == QLatin1String("warn") || s == QLatin1String("warning")) {
        return 1;
    }
    if (s == QLatin1String("error") || s == QLatin1String("alarm") || s == QLatin1String("high")) {
        return 2;
    }
    if (s == QLatin1String("critical") || s == QLatin1String("fatal")) {
        return 3;
    }
    // Unknown or empty severities sort below info, so a caller comparing against a minimum must
    // decide what -1 means.
    return -1;
}

}  // namespace LabMessage
