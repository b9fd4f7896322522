/*
 * Turns messages from the lab broker into calls on the local boards and sends the outcome back.
 * OnMessage takes board and user from the topic, lets the guard judge the payload, decodes the
 * rewritten request and queues it at the dispatcher, whose callback publishes the answer later.
 * Refused and finished requests both end up in a short history, which requestsChanged announces.
 * StateOf is a separate reading path that shares the rack view and the dispatcher but passes no
 * guard.
 */
#include "lab/LabRemote.h"

#include <QDir>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>

#include "api/ApiConnection.h"
#include "api/JsonRpc.h"
#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "lab/MqttLink.h"
#include "settings/IClock.h"

Q_DECLARE_LOGGING_CATEGORY(lcLab)

namespace {

QString DataFolder(const char* name) {
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    return data.filePath(QLatin1String(name));
}

}  // namespace

LabRemote::LabRemote(BoardRack& rack, const QString& node, const QStringList& operators,
                     const IClock& clock, QObject* parent)
    : QObject(parent),
      m_rack(rack),
      m_node(node),
      m_prefix("pulsaverde/v1/" + node.toUtf8() + '/'),
      m_clock(clock),
      m_boards(rack, DataFolder("logs"), DataFolder("protocols")),
      m_dispatcher(m_boards, clock),
      m_guard(node, operators),
      m_self(std::make_unique<ApiConnection>(nullptr, QStringLiteral("lab:") + node,
                                             QStringLiteral("lab"), clock)) {}

// Defined here because the header only forward-declares ApiConnection, and the unique_ptr needs
// the complete type to delete it.
LabRemote::~LabRemote() = default;

// The reference is to the hash slot itself, so the assignment below also stores the new
// connection. The object lives on the heap, so the returned reference stays valid when the hash
// grows.
ApiConnection& LabRemote::ConnectionOf(const QString& user) {
    ApiConnection*& connection = m_connections[user];
    // Operators only (the guard heard no one else): as many as the list.
    if (!connection)
        connection = new ApiConnection(nullptr, QStringLiteral("remote:") + user,
                                       QStringLiteral("mqtt:") + user, m_clock, this);
    return *connection;
}

void LabRemote::Note(const QString& user, const QString& board, const QString& method,
                     const QString& outcome, bool refused) {
    // A ninth entry pushes the oldest out, so the list holds at most kLastRequests.
    m_last.prepend({m_clock.Utc().toUTC(), user, board, method, outcome});
    while (m_last.size() > kLastRequests)
        m_last.removeLast();
    // Errors from the dispatcher count here as well as the guard's refusals, because both reach
    // Note with refused set.
    if (refused)
        ++m_refused;
    emit requestsChanged();
}

void LabRemote::OnMessage(const MqttMessage& message, const Publish& publish) {
    // <board>/cmd/<user> below the node's own topics; the broker's ACL let
    // only <user> publish there.
    if (!message.topic.startsWith(m_prefix))
        return;
    // With node n1, "pulsaverde/v1/n1/b2/cmd/ann" leaves "b2/cmd/ann": board b2, user ann. Any
    // other shape is dropped without an answer or a history entry.
    const QList<QByteArray> levels = message.topic.mid(m_prefix.size()).split('/');
    if (levels.size() != 3 || levels.at(1) != "cmd")
        return;
    const QString board = QString::fromUtf8(levels.at(0));
    const QString user = QString::fromUtf8(levels.at(2));
    const LabRequestGuard::Check check =
        m_guard.Judge(user, board, message.payload, message.responseTopic, message.hasExpiry,
                      message.expirySeconds, m_clock.Utc().toMSecsSinceEpoch(), m_clock.SteadyNs());
    // The answer may come after message is gone, so the callback below captures copies of these
    // two.
    const QByteArray replyTopic = message.responseTopic;
    const QByteArray correlation = message.correlation;
    if (!check.allowed) {
        qCWarning(lcLab).noquote()
            << "refused" << check.method << "from" << user << "for" << board << ":" << check.why;
        Note(user, board, check.method, QStringLiteral("refused: ") + check.why, true);
        // Without a reply topic of the sender's own, the refusal is only logged and noted.
        if (check.answerable)
            publish(replyTopic,
                    ErrorMessage(check.id, ApiError{check.code, check.why,
                                                    QJsonObject{{"reason", check.reason}}}),
                    correlation);
        return;
    }
    // The guard's rewritten request is decoded, not the raw payload, so the topic's board is what
    // the dispatcher sees.
    const DecodeResult decoded = DecodeRequest(check.request);
    if (!decoded.request) {
        Note(user, board, check.method, QStringLiteral("refused: ") + decoded.error.message, true);
        if (decoded.answer)
            publish(replyTopic, ErrorMessage(decoded.id, decoded.error), correlation);
        return;
    }
    const ApiRequest request = *decoded.request;
    // Counted before Enqueue: if the callback ran at once, Finished would find nothing to take off
    // and the count would stay one too high.
    m_guard.Started(user);
    const QPointer<LabRemote> self(this);
    m_dispatcher.Enqueue(ConnectionOf(user), request,
                         [self, user, board, request, replyTopic, correlation, publish](
                             const QJsonValue& result, const std::optional<ApiError>& error) {
                             // The QPointer is null once this object is destroyed; the late answer
                             // is then dropped.
                             if (!self)
                                 return;
                             self->m_guard.Finished(user);
                             self->Note(user, board, request.method,
                                        error ? QStringLiteral("refused: ") + error->message
                                              : QStringLiteral("done"),
                                        error.has_value());
                             // A request without an id gets no answer, though it is already in the
                             // history.
                             if (request.hasId)
                                 publish(replyTopic,
                                         error ? ErrorMessage(request.id, *error)
                                               : ResultMessage(request.id, result),
                                         correlation);
                         });
}

// Gives an empty array when the rack has no view of this instrument or does not list it.
QByteArray LabRemote::StateOf(const Instrument* core) const {
    const ApiBoard* view = m_boards.ViewOf(core);
    if (!view)
        return {};
    for (const ApiRackBoard& board : m_boards.Boards()) {
        if (board.view != view)
            continue;
        QJsonObject state = m_dispatcher.StateJson(board, *m_self);
        // What changes with every value or every call is on values, not here.
        for (const char* volatileKey : {"values", "client", "time", "monotonic"})
            state.remove(QLatin1String(volatileKey));
        // This is a copy, so it must be inserted again below. A missing protocol becomes an empty
        // object, so the key is present in the result either way.
        QJsonObject protocol = state.value(u"protocol").toObject();
        const QString step = board.view->State().protocolStep;
        if (!step.isEmpty())
            protocol.insert(QStringLiteral("step"), step);
        state.insert(QStringLiteral("protocol"), protocol);
        return QJsonDocument(state).toJson(QJsonDocument::Compact);
    }
    return {};
}
