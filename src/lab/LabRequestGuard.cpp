/*
 * Decides whether one remote request may run, and rewrites it for the dispatcher if so. Judge goes
 * through its checks in a fixed order and returns at the first that fails: reply topic, size,
 * parsing, operator, method, then age, repeats, rate and pending count, and last the board. The
 * later checks use state kept per operator, which the caller must keep true by calling Started and
 * Finished around each allowed request.
 */
#include "lab/LabRequestGuard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "api/JsonRpc.h"

namespace {

constexpr qint64 kNsPerMs = 1'000'000;

// Takes the check by value, so that answerable, id and method found so far travel with the refusal
// and the caller can still answer it.
LabRequestGuard::Check Refuse(LabRequestGuard::Check check, int code, const char* reason,
                              const QString& why) {
    check.allowed = false;
    check.code = code;
    check.reason = QString::fromLatin1(reason);
    check.why = why;
    return check;
}

}  // namespace

LabRequestGuard::LabRequestGuard(QString node, QStringList operators)
    : m_node(std::move(node)), m_operators(std::move(operators)) {}

// A list of exceptions: a method not named here counts as remote, so a new one that must stay
// local has to be added.
bool LabRequestGuard::IsRemoteMethod(const QString& method) {
    static const QStringList kNotRemote{
        QStringLiteral("addBoard"),    QStringLiteral("removeBoard"), QStringLiteral("renameBoard"),
        QStringLiteral("subscribe"),   QStringLiteral("unsubscribe"), QStringLiteral("challenge"),
        QStringLiteral("authenticate")};
    return !kNotRemote.contains(method);
}

LabRequestGuard::Check LabRequestGuard::Judge(const QString& user, const QString& board,
                                              const QByteArray& payload,
                                              const QByteArray& responseTopic, bool hasExpiry,
                                              quint32 expirySeconds, qint64 nowUtcMs,
                                              qint64 nowSteadyNs) {
    Check check;
    // Answers go only where the sender alone may read them: never to a topic
    // of the sender's choosing that others (or other nodes) listen on.
    const QByteArray own = "pulsaverde/v1/" + m_node.toUtf8() + "/reply/" + user.toUtf8() + '/';
    // The slash at the end of own keeps "ann" from matching "anna/...", and the size test asks for
    // something after it. Wildcards are not allowed in a topic one publishes to.
    check.answerable = responseTopic.startsWith(own) && responseTopic.size() > own.size() &&
                       !responseTopic.contains('+') && !responseTopic.contains('#');
    if (!check.answerable)
        return Refuse(check, ApiCode::InvalidRequest, "replyTopic",
                      QStringLiteral("A request needs the MQTT 5 response topic %1<anything> "
                                     "(the sender's own)")
                          .arg(QString::fromUtf8(own)));
    if (payload.size() > kMaxBytes)
        return Refuse(check, ApiCode::InvalidRequest, "size",
                      QStringLiteral("Request too large: send at most %1 bytes").arg(kMaxBytes));
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return Refuse(check, ApiCode::ParseError, "parse",
                      QStringLiteral("A request is one JSON-RPC 2.0 object"));
    QJsonObject request = doc.object();
    // Only a string or a number counts as an id; anything else leaves it null, and the repeat
    // check is then skipped.
    const QJsonValue id = request.value(u"id");
    if (id.isString() || id.isDouble())
        check.id = id;
    // Cut to 64 characters, since this text goes into messages, the log and the history.
    check.method = request.value(u"method").toString().left(64);

    if (!m_operators.contains(user))
        return Refuse(check, kNotAllowed, "viewer",
                      m_operators.isEmpty()
                          ? QStringLiteral("Remote control is off at node %1").arg(m_node)
                          : QStringLiteral("%1 may watch node %2 but not drive it: its operators "
                                           "are %3")
                                .arg(user, m_node, m_operators.join(u", ")));
    if (!IsRemoteMethod(check.method))
        return Refuse(
            check, ApiCode::MethodNotFound, "notRemote",
            QStringLiteral("'%1' is not available over the lab network").arg(check.method));
    // allOff skips the window's switch, the age, the repeat check, the rate and the pending limit,
    // but its sender must still be an operator with a reply topic of their own.
    const bool allOff = check.method == u"allOff";
    if (!allOff) {
        if (m_refused)
            return Refuse(check, kNotAllowed, "refusedHere",
                          QStringLiteral("Node %1 refuses remote requests now (switched at the "
                                         "window)")
                              .arg(m_node));
        const QJsonValue sent = request.value(u"sent");
        if (!sent.isDouble())
            return Refuse(check, ApiCode::InvalidRequest, "sent",
                          QStringLiteral("A request needs \"sent\": its time in ms since the "
                                         "Unix epoch"));
        // Positive for the past, negative for the future. Sent 12,000 ms ago is refused as "12.0
        // s"; exactly 10,000 ms either way still passes.
        const qint64 age = nowUtcMs - static_cast<qint64>(sent.toDouble());
        if ((hasExpiry && expirySeconds == 0) || age > kMaxAgeMs)
            return Refuse(check, kExpired, "expired",
                          QStringLiteral("Not carried out: sent %1 s ago, older than %2 s by "
                                         "this node's clock")
                              .arg(static_cast<double>(age) / 1000.0, 0, 'f', 1)
                              .arg(kMaxAgeMs / 1000));
        if (-age > kMaxAgeMs)
            return Refuse(check, kExpired, "future",
                          QStringLiteral("Not carried out: sent %1 s ahead of this node's clock; "
                                         "check the clocks")
                              .arg(static_cast<double>(-age) / 1000.0, 0, 'f', 1));
    }

    Peer& peer = m_peers[user];
    // What was seen more than twice the allowed age ago cannot come again.
    while (!peer.ids.empty() && nowSteadyNs - peer.ids.front().second > 2 * kMaxAgeMs * kNsPerMs)
        peer.ids.pop_front();
    // Written as JSON so that the number 1 and the string "1" stay different: [1] and ["1"]. The
    // array is there because QJsonDocument holds only arrays or objects.
    const QString idText =
        check.id.isNull()
            ? QString()
            : QString::fromUtf8(QJsonDocument(QJsonArray{check.id}).toJson(QJsonDocument::Compact));
    if (!allOff) {
        if (!idText.isEmpty() &&
            std::any_of(peer.ids.begin(), peer.ids.end(),
                        [&idText](const auto& seen) { return seen.first == idText; }))
            return Refuse(check, ApiCode::InvalidRequest, "duplicate",
                          QStringLiteral("Request id %1 was received already; each request "
                                         "needs an id of its own")
                              .arg(idText));
        // A token bucket: after a burst of 20 it is empty, and 100 ms later it holds one token
        // again. The time is stored even when the request is refused, so the fraction gained so
        // far is kept and not counted twice.
        const double seconds = static_cast<double>(nowSteadyNs - peer.bucketAtNs) / 1e9;
        peer.bucket = std::min(kBurst, peer.bucket + std::max(0.0, seconds) * kRate);
        peer.bucketAtNs = nowSteadyNs;
        if (peer.bucket < 1)
            return Refuse(check, ApiCode::TooManyRequests, "rate",
                          QStringLiteral("Too many requests: at most %1 a second").arg(kRate));
        // This refusal comes before the token is taken, so it costs none.
        if (peer.pending >= kMaxPending)
            return Refuse(check, ApiCode::TooManyRequests, "pending",
                          QStringLiteral("%1 requests wait for their answers: wait for them "
                                         "before sending more")
                              .arg(peer.pending));
        peer.bucket -= 1;
    }
    // Reached only after the limits, so a request refused for its rate may be sent again with the
    // same id. One refused below for its board may not.
    if (!idText.isEmpty()) {
        peer.ids.emplace_back(idText, nowSteadyNs);
        // Rate-limited requests add at most 20 + 10 * 20 = 220 ids in 20 s, under the 256 kept;
        // allOff has no rate, so the cap bounds the list there.
        if (static_cast<int>(peer.ids.size()) > kRememberedIds)
            peer.ids.pop_front();
    }

    // The topic names the board; a request may not name another.
    QJsonObject params = request.value(u"params").toObject();
    // No board is fine, and case does not matter. A value that is not a string reads as empty
    // text, so it does not match a named board.
    const QJsonValue named = params.value(u"board");
    if (!named.isUndefined() && named.toString().compare(board, Qt::CaseInsensitive) != 0)
        return Refuse(check, ApiCode::InvalidParams, "board",
                      QStringLiteral("The request names board \"%1\" but was sent to board "
                                     "\"%2\"'s topic")
                          .arg(named.toString(), board));
    const MethodSignature* signature = FindMethod(check.method);
    // The board is written in only where the method's signature lists it; for other methods,
    // params stay as they were sent.
    const bool takesBoard =
        signature && std::any_of(signature->params.begin(), signature->params.end(),
                                 [](const ParamRule& rule) { return rule.name == u"board"; });
    if (takesBoard) {
        params.insert(QStringLiteral("board"), board);
        request.insert(QStringLiteral("params"), params);
    }
    // "sent" is for the guard alone and goes no further.
    request.remove(QStringLiteral("sent"));
    check.request = QJsonDocument(request).toJson(QJsonDocument::Compact);
    check.allowed = true;
    return check;
}

void LabRequestGuard::Started(const QString& user) {
    ++m_peers[user].pending;
}

// Looks the user up without creating an entry, and does not let the count fall below zero.
void LabRequestGuard::Finished(const QString& user) {
    const auto it = m_peers.find(user);
    if (it != m_peers.end() && it->pending > 0)
        --it->pending;
}

// A user without an entry reads as a default Peer, so 0.
int LabRequestGuard::Pending(const QString& user) const {
    return m_peers.value(user).pending;
}
