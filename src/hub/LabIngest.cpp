/*
 * Takes one broker message at a time, sorts it by topic and passes what it reads to the model, to
 * a gathered batch and to signals for listeners. Status messages take a path of their own; the
 * rest must first parse as JSON. Limits are checked before the model is touched, because applying
 * a message creates the nodes, boards and quantities it names. The batch goes to the writer on a
 * timer tick, or sooner when it grows large.
 */
#include "hub/LabIngest.h"

#include <QJsonDocument>

#include "hub/LabModel.h"
#include "hub/LabTopic.h"
#include "hub/StoreWriter.h"

LabIngest::LabIngest(LabModel& model, StoreWriter& writer, Clock clock, QObject* parent)
    : QObject(parent), model_(model), writer_(writer), clock_(std::move(clock)) {
    flushTimer_.setInterval(kFlushMs);
    connect(&flushTimer_, &QTimer::timeout, this, &LabIngest::flush);
    flushTimer_.start();
}

void LabIngest::flush() {
    if (batch_.isEmpty()) {
        return;
    }
    writer_.submit(std::move(batch_));
    // A moved-from batch has no promised content, so it is reset before the next message adds to
    // it.
    batch_ = {};
}

// The model learns new names only when samples are applied, so names let in during this call are
// tracked in `added`. With 63 quantities known, samples a, a, b keep both a's (the count goes to
// 64) and refuse b.
void LabIngest::keepKnownQuantities(const QString& node, const QString& board,
                                    QVector<LabSample>* samples) {
    int count = model_.quantityCount(node, board);
    QStringList added;
    samples->removeIf([&](const LabSample& s) {
        if (added.contains(s.quantity) || model_.hasQuantity(node, board, s.quantity)) {
            return false;
        }
        if (count >= kMaxQuantitiesPerBoard) {
            ++refused_;
            return true;
        }
        ++count;
        added.append(s.quantity);
        return false;
    });
}

void LabIngest::addSamples(const QString& node, const QString& board,
                           const QVector<LabSample>& samples) {
    if (samples.isEmpty()) {
        return;
    }
    // Looks at the last entry only, so a run of messages from one board shares an entry and
    // arrival order is kept.
    if (!batch_.samples.isEmpty() && batch_.samples.last().node == node &&
        batch_.samples.last().board == board) {
        batch_.samples.last().samples.append(samples);
    } else {
        batch_.samples.append({node, board, samples});
    }
}

void LabIngest::handle(const MqttClient::Message& m) {
    ++messages_;
    const LabTopic topic = LabTopic::Parse(m.topic);
    if (topic.kind == LabTopic::Kind::Invalid || topic.kind == LabTopic::Kind::Other ||
        topic.kind == LabTopic::Kind::Command) {
        return;
    }
    if (m.payload.size() > kMaxPayloadBytes) {
        ++unreadable_;
        return;
    }
    // Only new names are held back: with 1000 nodes known, those nodes are still heard and a
    // further one is refused.
    if ((!model_.hasNode(topic.node) && model_.nodeCount() >= kMaxNodes) ||
        (!topic.board.isEmpty() && !model_.hasBoard(topic.node, topic.board) &&
         model_.boardCount(topic.node) >= kMaxBoardsPerNode)) {
        ++refused_;
        return;
    }
    const qint64 now = clock_();
    // Handled before the JSON check because a will may be the bare text offline, which is not
    // JSON.
    if (topic.kind == LabTopic::Kind::Status) {
        const NodeBirth status = LabMessage::ParseStatus(m.payload, now);
        const bool changed = model_.applyStatus(topic.node, status, now);
        // Each status is stored, changed or not, while the signal below goes out only on a change.
        batch_.statuses.append(
            {topic.node, now, status.online, status.online ? m.payload : QByteArray()});
        if (changed) {
            emit nodeStatusChanged(topic.node, status.online, now);
        }
        return;
    }
    bool ok = false;
    const QJsonValue json = LabMessage::Json(m.payload, &ok);
    if (!ok) {
        ++unreadable_;
        return;
    }
    switch (topic.kind) {
        case LabTopic::Kind::State: {
            if (!json.isObject()) {
                ++unreadable_;
                return;
            }
            const QJsonObject state = json.toObject();
            const qint64 own = LabMessage::TimeIn(state);
            const qint64 t = own > 0 ? own : now;
            model_.applyState(topic.node, topic.board, state, t);
            batch_.states.append(
                {topic.node, topic.board, t, QJsonDocument(state).toJson(QJsonDocument::Compact)});
            emit boardStateChanged(topic.node, topic.board);
            break;
        }
        case LabTopic::Kind::Values: {
            QVector<LabSample> samples = LabMessage::ParseValues(json, now);
            // Must run before applySamples, which would enter the names and so make the limit pass
            // them.
            keepKnownQuantities(topic.node, topic.board, &samples);
            model_.applySamples(topic.node, topic.board, samples);
            addSamples(topic.node, topic.board, samples);
            emit samplesArrived(topic.node, topic.board, samples);
            break;
        }
        case LabTopic::Kind::Events: {
            const QVector<NodeEvent> events = LabMessage::ParseEvents(json, now);
            model_.applyEvents(topic.node, topic.board, events);
            for (const NodeEvent& e : events) {
                batch_.events.append({topic.node, topic.board, e});
            }
            emit eventsArrived(topic.node, topic.board, events, true);
            break;
        }
        // A backlog goes to the database and the listeners but not into the model, so old events
        // do not push live ones out of the recent list.
        case LabTopic::Kind::Backlog: {
            QVector<LabSample> samples;
            QVector<NodeEvent> events;
            LabMessage::ParseBacklog(json, now, &samples, &events);
            keepKnownQuantities(topic.node, topic.board, &samples);
            addSamples(topic.node, topic.board, samples);
            for (const NodeEvent& e : events) {
                batch_.events.append({topic.node, topic.board, e});
            }
            if (!events.isEmpty()) {
                emit eventsArrived(topic.node, topic.board, events, false);
            }
            break;
        }
        default:
            break;
    }
    // Counts single samples, not messages, so a few large backlogs can bring on an early flush.
    if (batch_.size() >= 20000) {
        flush();
    }
}
