#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "hub/AlertRecord.h"
#include "hub/AuditEntry.h"
#include "hub/LabMessage.h"

// What the database writer writes in one transaction: what the ingest heard
// and the web side's audit records and the alerts sent.
struct IngestBatch {
    struct NodeStatus {
        QString node;
        qint64 tMs = 0;  // when the hub heard it
        bool online = false;
        QByteArray body;
    };
    struct BoardState {
        QString node;
        QString board;
        qint64 tMs = 0;
        QByteArray body;
    };
    struct BoardSamples {
        QString node;
        QString board;
        QVector<LabSample> samples;
    };
    struct BoardEvent {
        QString node;
        QString board;
        NodeEvent event;
    };

    QVector<NodeStatus> statuses;
    QVector<BoardState> states;
    QVector<BoardSamples> samples;
    QVector<BoardEvent> events;
    QVector<AuditEntry> audits;
    QVector<AlertRecord> alerts;

    bool isEmpty() const {
        return statuses.isEmpty() && states.isEmpty() && samples.isEmpty() && events.isEmpty() &&
               audits.isEmpty() && alerts.isEmpty();
    }
    qsizetype size() const {
        qsizetype n =
            statuses.size() + states.size() + events.size() + audits.size() + alerts.size();
        for (const BoardSamples& b : samples) {
            n += b.samples.size();
        }
        return n;
    }
};
