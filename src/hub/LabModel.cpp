/*
 * Keeps the current picture of the lab in memory and renders it as JSON. It is filled once from
 * the store and then by the apply methods, which create nodes and boards as they are named and
 * keep the newest state and values by their own time, not by arrival. Sparklines and recent events
 * are trimmed to a fixed length on each update. The query and JSON methods look up without
 * creating, so asking about an unknown name leaves the picture unchanged.
 */
#include "hub/LabModel.h"

#include <QDateTime>

#include <algorithm>

#include "hub/HubStore.h"

namespace {

// Zero stands for no time and gives an empty string, not a date in 1970.
QString Iso(qint64 ms) {
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs)
                  : QString();
}

}  // namespace

void LabModel::load(HubStore& store) {
    for (const HubStore::NodeRow& n : store.nodes()) {
        Node& node = nodeRef(n.name);
        node.online = n.online;
        node.status = n.status;
        node.lastSeenMs = n.lastSeenMs;
    }
    // Boards come after the nodes so that a board's last time can raise the node's last-seen time;
    // a board whose node has no row creates that node.
    for (const HubStore::BoardRow& b : store.boards()) {
        Board& board = boardRef(b.node, b.name);
        board.state = b.state;
        board.stateMs = b.stateMs;
        board.lastMs = b.lastMs;
        Node& node = nodeRef(b.node);
        node.lastSeenMs = std::max(node.lastSeenMs, b.lastMs);
    }
    const QHash<QString, QString> units = store.units();
    for (auto it = units.begin(); it != units.end(); ++it) {
        noteUnit(it.key(), it.value());
    }
    // Whether a node is still there is for its retained birth or will to say.
}

LabModel::Node& LabModel::nodeRef(const QString& node) {
    // Creates the node if it is missing, so this is for the load and apply paths; limits on new
    // names must be checked by the caller beforehand.
    return nodes_[node];
}

LabModel::Board& LabModel::boardRef(const QString& node, const QString& board) {
    return nodes_[node].boards[board];
}

bool LabModel::applyStatus(const QString& name, const NodeBirth& status, qint64 receivedMs) {
    Node& node = nodeRef(name);
    const bool changed = node.online != status.online;
    node.online = status.online;
    // The last status body stays in place when a node goes offline, so its card can still show it.
    if (status.online) {
        node.status = status.body;
        node.offlineSinceMs = 0;
        node.lastSeenMs = std::max(node.lastSeenMs, receivedMs);
        for (const QString& board : status.boards) {
            // Creates boards the birth names before they have sent anything. Boards it leaves out
            // are kept. The node exists by now, so `node` is not disturbed by this lookup.
            boardRef(name, board);
        }
    } else if (changed || node.offlineSinceMs == 0) {
        // A repeated offline message keeps the first time: offline at 1000 and again at 5000
        // leaves 1000. The zero check covers a node already offline with no time noted, as load
        // sets none.
        node.offlineSinceMs = receivedMs;
    }
    return changed;
}

void LabModel::applyState(const QString& node, const QString& board, const QJsonObject& state,
                          qint64 ms) {
    Board& b = boardRef(node, board);
    // A state that arrives late does not replace a newer one; at equal times the later arrival
    // wins.
    if (ms >= b.stateMs) {
        b.state = state;
        b.stateMs = ms;
    }
    Node& n = nodeRef(node);
    n.lastSeenMs = std::max(n.lastSeenMs, ms);
}

void LabModel::applySamples(const QString& node, const QString& board,
                            const QVector<LabSample>& samples) {
    Board& b = boardRef(node, board);
    for (const LabSample& s : samples) {
        if (!s.unit.isEmpty()) {
            noteUnit(s.quantity, s.unit);
        }
        // The lookup enters the quantity, and from then on hasQuantity and quantityCount include
        // it.
        Latest& latest = b.values[s.quantity];
        if (s.tMs >= latest.tMs) {
            latest = {s.tMs, s.value};
        }
        QVector<Latest>& spark = b.spark[s.quantity];
        // One point a second; a newer value in the same second replaces it.
        if (!spark.isEmpty() && s.tMs / 1000 == spark.last().tMs / 1000) {
            spark.last() = {s.tMs, s.value};
        } else if (spark.isEmpty() || s.tMs > spark.last().tMs) {
            // Points from an earlier second than the last are skipped. With the last at 5200, 5900
            // replaces it, 6100 is then appended and 4000 is ignored.
            spark.append({s.tMs, s.value});
            if (spark.size() > kSparkPoints) {
                // Drops from the front, so the oldest points go first.
                spark.remove(0, spark.size() - kSparkPoints);
            }
        }
        b.lastMs = std::max(b.lastMs, s.tMs);
    }
    Node& n = nodeRef(node);
    n.lastSeenMs = std::max(n.lastSeenMs, b.lastMs);
}

void LabModel::applyEvents(const QString& node, const QString& board,
                           const QVector<NodeEvent>& events) {
    Board& b = boardRef(node, board);
    for (const NodeEvent& e : events) {
        b.recent.append(e);
        b.lastMs = std::max(b.lastMs, e.tMs);
    }
    // Trimmed once after the loop; a message with more events than the limit leaves its last ones.
    if (b.recent.size() > kRecentEvents) {
        b.recent.remove(0, b.recent.size() - kRecentEvents);
    }
    Node& n = nodeRef(node);
    n.lastSeenMs = std::max(n.lastSeenMs, b.lastMs);
}

void LabModel::noteUnit(const QString& quantity, const QString& unit) {
    // Units are kept per quantity for the whole lab, not per board, so the last one heard applies
    // everywhere. The table takes nothing more once it holds 1000.
    if (!unit.isEmpty() && units_.size() < 1000) {
        units_.insert(quantity, unit);
    }
}

bool LabModel::hasBoard(const QString& node, const QString& board) const {
    const auto it = nodes_.constFind(node);
    return it != nodes_.constEnd() && it->boards.contains(board);
}

int LabModel::boardCount(const QString& node) const {
    const auto it = nodes_.constFind(node);
    return it == nodes_.constEnd() ? 0 : int(it->boards.size());
}

// Counts the names applySamples has entered; an unknown node or board has 0, so its first
// quantities are let in.
int LabModel::quantityCount(const QString& node, const QString& board) const {
    const auto n = nodes_.constFind(node);
    if (n == nodes_.constEnd() || !n->boards.contains(board)) {
        return 0;
    }
    return int(n->boards.constFind(board)->values.size());
}

bool LabModel::hasQuantity(const QString& node, const QString& board,
                           const QString& quantity) const {
    const auto n = nodes_.constFind(node);
    return n != nodes_.constEnd() && n->boards.contains(board) &&
           n->boards.constFind(board)->values.contains(quantity);
}

QStringList LabModel::boardsOf(const QString& node) const {
    const auto it = nodes_.constFind(node);
    return it == nodes_.constEnd() ? QStringList() : it->boards.keys();
}

// Points into the model's own map, or is null for an unknown name; use it at once and do not keep
// it across a change to the model.
const LabModel::Node* LabModel::node(const QString& name) const {
    const auto it = nodes_.constFind(name);
    return it == nodes_.constEnd() ? nullptr : &*it;
}

QJsonObject LabModel::EventJson(const NodeEvent& e) {
    QJsonObject o = e.body;
    // Written after the body is copied, so these replace any "kind" or "t" of the node's own and
    // readers find the parsed kind and the time in milliseconds.
    o.insert(QStringLiteral("kind"), e.kind);
    o.insert(QStringLiteral("t"), double(e.tMs));
    return o;
}

QJsonObject LabModel::boardJson(const QString& node, const QString& board) const {
    const auto n = nodes_.constFind(node);
    if (n == nodes_.constEnd() || !n->boards.contains(board)) {
        return {};
    }
    const Board& b = *n->boards.constFind(board);
    QJsonObject values;
    for (auto it = b.values.begin(); it != b.values.end(); ++it) {
        values.insert(it.key(), QJsonObject{{QStringLiteral("t"), double(it->tMs)},
                                            {QStringLiteral("v"), it->value}});
    }
    QJsonObject spark;
    for (auto it = b.spark.begin(); it != b.spark.end(); ++it) {
        QJsonArray points;
        for (const Latest& p : *it) {
            points.append(QJsonArray{double(p.tMs), p.value});
        }
        spark.insert(it.key(), points);
    }
    QJsonArray alarms;
    // Alarms are worked out from the stored state on each call, so they change with the next newer
    // state, not with an alarm event.
    for (const BoardAlarm& a : LabMessage::AlarmsOf(b.state)) {
        alarms.append(QJsonObject{{QStringLiteral("name"), a.name},
                                  {QStringLiteral("severity"), a.severity},
                                  {QStringLiteral("text"), a.text},
                                  {QStringLiteral("acknowledged"), a.acknowledged}});
    }
    QJsonArray recent;
    // Walks backwards so that the event added last comes first.
    for (auto it = b.recent.crbegin(); it != b.recent.crend(); ++it) {
        recent.append(EventJson(*it));
    }
    return {{QStringLiteral("node"), node},
            {QStringLiteral("board"), board},
            {QStringLiteral("state"), b.state},
            {QStringLiteral("stateTime"), double(b.stateMs)},
            {QStringLiteral("lastTime"), double(b.lastMs)},
            {QStringLiteral("values"), values},
            {QStringLiteral("spark"), spark},
            {QStringLiteral("alarms"), alarms},
            {QStringLiteral("recentEvents"), recent}};
}

QJsonObject LabModel::nodeJson(const QString& name) const {
    const auto n = nodes_.constFind(name);
    if (n == nodes_.constEnd()) {
        return {};
    }
    QJsonArray boards;
    for (auto it = n->boards.begin(); it != n->boards.end(); ++it) {
        boards.append(boardJson(name, it.key()));
    }
    return {{QStringLiteral("node"), name},
            {QStringLiteral("online"), n->online},
            {QStringLiteral("lastSeen"), double(n->lastSeenMs)},
            {QStringLiteral("lastSeenIso"), Iso(n->lastSeenMs)},
            {QStringLiteral("offlineSince"), double(n->offlineSinceMs)},
            {QStringLiteral("status"), n->status},
            {QStringLiteral("boards"), boards}};
}

QJsonObject LabModel::unitsJson() const {
    QJsonObject units;
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        units.insert(it.key(), it.value());
    }
    return units;
}

// Board values carry no units, so the unit map goes along once for all nodes, keyed by quantity.
QJsonObject LabModel::labJson() const {
    QJsonArray nodes;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        nodes.append(nodeJson(it.key()));
    }
    return {{QStringLiteral("nodes"), nodes},
            {QStringLiteral("units"), unitsJson()},
            {QStringLiteral("time"), double(QDateTime::currentMSecsSinceEpoch())}};
}
