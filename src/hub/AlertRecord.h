#pragma once

#include <QString>

// One alert the hub sent, or tried to: kept in the alerts table.
struct AlertRecord {
    qint64 tMs = 0;
    QString rule;
    QString kind;  // "alarm", "nodeLost"
    QString node;
    QString board;  // empty for a node
    QString subject;
    QString channel;  // "email", "webhook"
    QString target;   // the addresses, or the webhook's name
    QString outcome;  // "sent", "failed"
    QString detail;
};
