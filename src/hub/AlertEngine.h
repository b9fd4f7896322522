#pragma once

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QVector>

#include <deque>
#include <functional>

#include "hub/AlertRecord.h"
#include "hub/AlertRules.h"
#include "hub/LabMessage.h"

class HubService;
class SmtpClient;

// Alarms of warn and above and nodes that are lost, told by mail and
// webhooks as the rules route them. An alert already sent for the same rule,
// node, board and alarm is not sent again within the rule's quiet period;
// each one sent (or failed) is recorded.
class AlertEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxWaiting = 200;  // mails and hooks; more are recorded as dropped
    static constexpr int kMaxMailsAtOnce = 2;

    struct Alert {
        QString kind;  // "alarm", "nodeLost"
        QString node;
        QString board;
        QString name;  // the alarm's
        QString severity;
        QString text;
        qint64 tMs = 0;
    };

    AlertEngine(AlertRules rules, HubService& hub, QObject* parent = nullptr);
    ~AlertEngine() override;

    void onEvents(const QString& node, const QString& board, const QVector<NodeEvent>& events,
                  bool live);
    void onBoardState(const QString& node, const QString& board);
    void onNodeStatus(const QString& node, bool online, qint64 ms);

    static QString Subject(const Alert& alert);
    QString body(const Alert& alert) const;

private:
    struct Delivery {
        AlertRecord record;
        QStringList to;
        QString body;
        QByteArray json;
    };
    void raise(const Alert& alert);
    void enqueue(Delivery delivery);
    void pump();
    void record(AlertRecord r, bool ok, const QString& detail);

    AlertRules rules_;
    HubService& hub_;
    QNetworkAccessManager network_;
    QHash<QString, qint64> lastSent_;
    QHash<QString, QSet<QString>> activeAlarms_;  // "node/board" -> alarm names
    std::deque<Delivery> waiting_;
    int mailing_ = 0;
};
