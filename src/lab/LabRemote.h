#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <functional>
#include <memory>

#include "api/ApiDispatcher.h"
#include "api/ApiRack.h"
#include "lab/LabRequestGuard.h"
#include "lab/LabService.h"

class ApiConnection;
class BoardRack;
class IClock;
class Instrument;
struct MqttMessage;

// Remote requests to the node's boards: a request on
// pulsaverde/v1/<node>/<board>/cmd/<user> passes LabRequestGuard and is then
// carried out by the automation interface's own dispatcher over the rack,
// each board's commands through its own gate as source "api" with the name
// "remote:<user>" (so the record and the Safety view's history show who),
// and answered on the sender's reply topic with the correlation data. The
// interface's view of a board gives the state the node publishes, too.
class LabRemote : public QObject {
    Q_OBJECT
public:
    static constexpr int kLastRequests = 8;

    // topic, payload, correlation data
    using Publish = std::function<bool(const QByteArray&, const QByteArray&, const QByteArray&)>;

    // The rack and the clock must outlive this.
    LabRemote(BoardRack& rack, const QString& node, const QStringList& operators,
              const IClock& clock, QObject* parent = nullptr);
    ~LabRemote() override;

    void OnMessage(const MqttMessage& message, const Publish& publish);
    LabRequestGuard& Guard() { return m_guard; }
    // Newest first.
    const QList<LabStatus::Request>& LastRequests() const { return m_last; }
    quint64 Refused() const { return m_refused; }

    // The board's state as the node keeps it retained: the interface's state
    // without what changes with every value or every call.
    QByteArray StateOf(const Instrument* core) const;

signals:
    void requestsChanged();

private:
    ApiConnection& ConnectionOf(const QString& user);
    void Note(const QString& user, const QString& board, const QString& method,
              const QString& outcome, bool refused);

    BoardRack& m_rack;
    QString m_node;
    QByteArray m_prefix;  // pulsaverde/v1/<node>/
    const IClock& m_clock;
    ApiRack m_boards;
    ApiDispatcher m_dispatcher;
    LabRequestGuard m_guard;
    std::unique_ptr<ApiConnection> m_self;         // the node itself, reading states
    QHash<QString, ApiConnection*> m_connections;  // one per operator, children of this
    QList<LabStatus::Request> m_last;
    quint64 m_refused = 0;
};
