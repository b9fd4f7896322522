#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

#include "hub/IngestBatch.h"
#include "hub/MqttClient.h"

class LabModel;
class StoreWriter;

// Everything the nodes publish, read once: into the lab's picture (the
// cards), into the next batch for the database, and told on as signals to
// the live pages and the alerts. A message the hub cannot read is counted
// and dropped; it never stops the rest.
class LabIngest : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxPayloadBytes = 1 << 20;
    // What one broker account can make the hub keep: a node that publishes
    // more nodes, boards or quantities than a lab has is not believed.
    static constexpr int kMaxNodes = 1000;
    static constexpr int kMaxBoardsPerNode = 64;
    static constexpr int kMaxQuantitiesPerBoard = 64;
    static constexpr int kFlushMs = 200;

    using Clock = std::function<qint64()>;  // ms since the epoch

    LabIngest(LabModel& model, StoreWriter& writer, Clock clock, QObject* parent = nullptr);

    void handle(const MqttClient::Message& message);
    // Hands what was gathered to the writer (also every kFlushMs).
    void flush();

    quint64 messages() const { return messages_; }
    quint64 unreadable() const { return unreadable_; }
    quint64 refused() const { return refused_; }

signals:
    void nodeStatusChanged(const QString& node, bool online, qint64 ms);
    void boardStateChanged(const QString& node, const QString& board);
    void samplesArrived(const QString& node, const QString& board,
                        const QVector<LabSample>& samples);
    // `live` is false for a backlog's events: what happened while the broker was gone.
    void eventsArrived(const QString& node, const QString& board, const QVector<NodeEvent>& events,
                       bool live);

private:
    void addSamples(const QString& node, const QString& board, const QVector<LabSample>& samples);
    void keepKnownQuantities(const QString& node, const QString& board,
                             QVector<LabSample>* samples);

    LabModel& model_;
    StoreWriter& writer_;
    Clock clock_;
    QTimer flushTimer_;
    IngestBatch batch_;
    quint64 messages_ = 0;
    quint64 unreadable_ = 0;
    quint64 refused_ = 0;
};
