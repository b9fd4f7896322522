#pragma once

#include <QHash>
#include <QJsonObject>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVector>

#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "hub/AuditEntry.h"
#include "hub/DatabaseUrl.h"
#include "hub/HubSchema.h"
#include "hub/IngestBatch.h"

class QSqlQuery;

// One connection to the hub's database, used on the thread that opened it:
// the writer has one, the web side another. Every statement binds its values.
class HubStore {
public:
    struct WriteCounts {
        qint64 samplesAdded = 0;
        qint64 samplesKnown = 0;  // already stored: a backlog overlapping what came live
        qint64 eventsAdded = 0;
        qint64 eventsKnown = 0;
    };
    struct HistoryPoint {
        qint64 tMs = 0;  // the first value's time (raw) or the bucket's start
        double min = 0;
        double max = 0;
        double mean = 0;
        qint64 count = 0;
    };
    struct History {
        QVector<HistoryPoint> points;
        qint64 stepMs = 0;
        qint64 sourceWidthMs = 0;  // 0: read from the values themselves
    };
    struct StoredEvent {
        qint64 tMs = 0;
        QString kind;
        QJsonObject body;
    };
    struct NodeRow {
        QString name;
        bool online = false;
        QJsonObject status;
        qint64 lastSeenMs = 0;
    };
    struct BoardRow {
        QString node;
        QString name;
        QJsonObject state;
        qint64 stateMs = 0;
        qint64 lastMs = 0;
    };

    explicit HubStore(QString connectionName);
    ~HubStore();
    HubStore(const HubStore&) = delete;
    HubStore& operator=(const HubStore&) = delete;

    bool open(const DatabaseUrl& url, QString* error);
    // Makes the tables or upgrades them to HubSchema::kLatestVersion.
    bool migrate(QString* error);
    // Upgrades only to `version` (for tests of the upgrade path).
    bool migrateTo(int version, QString* error);
    int schemaVersion();
    HubSchema::Dialect dialect() const { return dialect_; }
    QSqlDatabase database() const;

    bool write(const IngestBatch& batch, WriteCounts* counts, QString* error);
    bool audit(const AuditEntry& entry);
    bool recordAlert(const AlertRecord& alert);

    History history(const QString& node, const QString& board, const QString& quantity,
                    qint64 fromMs, qint64 toMs, int points);
    QVector<StoredEvent> events(const QString& node, const QString& board, qint64 fromMs,
                                qint64 toMs, int limit);
    QStringList quantities(const QString& node, const QString& board);
    QHash<QString, QString> units();
    QVector<NodeRow> nodes();
    QVector<BoardRow> boards();
    QVector<AuditEntry> auditLog(qint64 fromMs, int limit);
    QVector<AlertRecord> alertLog(qint64 fromMs, int limit);
    qint64 sampleCount(const QString& node, const QString& board, const QString& quantity,
                       qint64 fromMs, qint64 toMs);

private:
    bool exec(QSqlQuery& q, QString* error);
    bool execText(const QString& sql, QString* error);
    // The id of the row with the key the select names, made by the insert
    // when it is not there yet; 0 on failure.
    qint64 rowId(const QString& insert, const QString& select, const QVariantList& values,
                 QString* error);
    qint64 nodeId(const QString& node, QString* error);
    qint64 boardId(const QString& node, const QString& board, QString* error);
    qint64 quantityId(const QString& name, const QString& unit, QString* error);
    qint64 findBoard(const QString& node, const QString& board);
    qint64 findQuantity(const QString& name);
    struct Bucket {
        qint64 n = 0;
        double min = std::numeric_limits<double>::infinity();
        double max = -std::numeric_limits<double>::infinity();
        double sum = 0;
    };
    // (board, quantity, width, start) -> what this batch adds.
    using Buckets = std::map<std::tuple<qint64, qint64, qint64, qint64>, Bucket>;
    bool writeSamples(qint64 board, const QVector<LabSample>& samples, WriteCounts* counts,
                      Buckets* buckets, QString* error);
    bool writeBuckets(const Buckets& buckets, QString* error);

    QString connectionName_;
    HubSchema::Dialect dialect_ = HubSchema::Dialect::Sqlite;
    QHash<QString, qint64> nodeIds_;
    QHash<QPair<QString, QString>, qint64> boardIds_;
    QHash<QString, qint64> quantityIds_;
    std::unique_ptr<QSqlQuery> insertSamples_;  // prepared for a full chunk
    std::unique_ptr<QSqlQuery> upsertBuckets_;
};
