#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVector>

#include "hub/LabMessage.h"

class HubStore;

// What the hub last heard of each node and board: the lab page's cards. The
// nodes' own retained messages are the truth; this is what came of them,
// kept once, and the database is where it came from after a restart.
class LabModel {
public:
    static constexpr int kSparkPoints = 120;  // one a second: the last two minutes
    static constexpr int kRecentEvents = 20;

    struct Latest {
        qint64 tMs = 0;
        double value = 0;
    };
    struct Board {
        QJsonObject state;
        qint64 stateMs = 0;
        qint64 lastMs = 0;
        QMap<QString, Latest> values;
        QMap<QString, QVector<Latest>> spark;
        QVector<NodeEvent> recent;  // newest last
    };
    struct Node {
        bool online = false;
        qint64 lastSeenMs = 0;
        qint64 offlineSinceMs = 0;
        QJsonObject status;
        QMap<QString, Board> boards;
    };

    void load(HubStore& store);

    // Each returns whether the node's online state changed.
    bool applyStatus(const QString& node, const NodeBirth& status, qint64 receivedMs);
    void applyState(const QString& node, const QString& board, const QJsonObject& state, qint64 ms);
    void applySamples(const QString& node, const QString& board, const QVector<LabSample>& samples);
    void applyEvents(const QString& node, const QString& board, const QVector<NodeEvent>& events);
    void noteUnit(const QString& quantity, const QString& unit);

    bool hasNode(const QString& node) const { return nodes_.contains(node); }
    int nodeCount() const { return int(nodes_.size()); }
    int boardCount(const QString& node) const;
    // The quantities a board has sent, live values only.
    int quantityCount(const QString& node, const QString& board) const;
    bool hasQuantity(const QString& node, const QString& board, const QString& quantity) const;
    bool hasBoard(const QString& node, const QString& board) const;
    QStringList boardsOf(const QString& node) const;
    const Node* node(const QString& name) const;

    QJsonObject labJson() const;
    QJsonObject nodeJson(const QString& node) const;
    QJsonObject boardJson(const QString& node, const QString& board) const;
    QJsonObject unitsJson() const;

    static QJsonObject EventJson(const NodeEvent& event);

private:
    Node& nodeRef(const QString& node);
    Board& boardRef(const QString& node, const QString& board);

    QMap<QString, Node> nodes_;
    QHash<QString, QString> units_;
};
