#pragma once

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QVector>

#include <functional>

#include "hub/LabMessage.h"

class HttpConnection;
class LabModel;

// The live pages' feed (Server-Sent Events): what changed in the lab,
// gathered and sent every kFlushMs to every open page. A page that does not
// keep up is closed by its connection's bound; one whose login ended is
// closed at the next flush.
class LiveStream : public QObject {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 100;
    static constexpr int kKeepAliveMs = 15000;
    static constexpr int kMaxClients = 256;
    static constexpr int kMaxPerUser = 16;

    // Whether the client's login still holds (its session or token).
    using StillValid = std::function<bool()>;

    LiveStream(const LabModel& model, std::function<bool()> brokerConnected,
               QObject* parent = nullptr);

    // false when the bounds are reached.
    bool add(HttpConnection* connection, const QString& user, StillValid stillValid);
    int clients() const { return int(clients_.size()); }

    void onNodeStatus(const QString& node, bool online, qint64 ms);
    void onBoardState(const QString& node, const QString& board);
    void onSamples(const QString& node, const QString& board, const QVector<LabSample>& samples);
    void onEvents(const QString& node, const QString& board, const QVector<NodeEvent>& events,
                  bool live);
    // Whether the hub itself hears the broker: without it every card is old news.
    void onBroker(bool connected);

private:
    struct Client {
        QPointer<HttpConnection> connection;
        QString user;
        StillValid stillValid;
    };
    void flush();
    static QByteArray Message(const char* event, const QJsonObject& data);

    const LabModel& model_;
    std::function<bool()> brokerConnected_;
    QTimer timer_;
    qint64 sinceKeepAliveMs_ = 0;
    QVector<Client> clients_;
    QMap<QPair<QString, QString>, QMap<QString, QVector<QPair<qint64, double>>>> values_;
    QMap<QPair<QString, QString>, bool> boards_;
    QMap<QString, bool> nodes_;
    QVector<QByteArray> events_;
    bool brokerChanged_ = false;
    bool broker_ = false;
};
