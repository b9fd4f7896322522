/*
 * Turns alarms and lost nodes into mails and webhook posts. Board events, board states and node
 * statuses all end in raise(), which tests them against each rule and makes one delivery for the
 * rule's mail addresses and one for each of its hooks. enqueue() puts a delivery in waiting_,
 * pump() starts it, and record() hands its outcome to the hub's store writer. activeAlarms_ is
 * shared by events and states, so an alarm told by an event is not news again when the board's
 * state shows it. lastSent_ carries the quiet periods and starts empty with each engine.
 */
#include "hub/AlertEngine.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "hub/HubService.h"
#include "hub/LabModel.h"
#include "hub/SmtpClient.h"
#include "hub/StoreWriter.h"

namespace {
// Always UTC, with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
QString Iso(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}
// An alarm that does not say how bad it is counts as a warning.
int RankOf(const QString& severity) {
    const int r = LabMessage::SeverityRank(severity);
    return r < 0 ? 1 : r;
}
}  // namespace

// The hub's model must hold its stored boards before the engine is built, since the known alarms
// are read from it once, here. The keys and names are the ones onBoardState() compares with, so
// the first state after a start raises just the alarms that were not there before.
AlertEngine::AlertEngine(AlertRules rules, HubService& hub, QObject* parent)
    : QObject(parent), rules_(std::move(rules)), hub_(hub) {
    // What was active when the hub last stopped is no news.
    const QJsonObject lab = hub_.model().labJson();
    for (const QJsonValue& n : lab.value(QStringLiteral("nodes")).toArray()) {
        const QString node = n.toObject().value(QStringLiteral("node")).toString();
        for (const QString& board : hub_.model().boardsOf(node)) {
            const LabModel::Node* m = hub_.model().node(node);
            QSet<QString>& active = activeAlarms_[node + u'/' + board];
            for (const BoardAlarm& a : LabMessage::AlarmsOf(m->boards.value(board).state)) {
                active.insert(a.name);
            }
        }
    }
}

AlertEngine::~AlertEngine() = default;

// The values go into one arg() call, which fills all places in one pass; with chained calls a "%2"
// inside a node's or alarm's name would be replaced too.
QString AlertEngine::Subject(const Alert& a) {
    if (a.kind == QLatin1String("nodeLost")) {
        return QStringLiteral("[Pulsaverde lab] node %1 lost").arg(a.node);
    }
    return QStringLiteral("[Pulsaverde lab] %1/%2: alarm %3 (%4)")
        .arg(a.node, a.board, a.name, a.severity.isEmpty() ? QStringLiteral("warn") : a.severity);
}

QString AlertEngine::body(const Alert& a) const {
    QString text;
    if (a.kind == QLatin1String("nodeLost")) {
        text = QStringLiteral(
                   "The node %1 is lost: the broker has not heard from it since about %2.\n")
                   .arg(a.node, Iso(a.tMs));
    } else {
        text = QStringLiteral("Alarm %1 on %2/%3 at %4.\nSeverity: %5\n%6\n")
                   .arg(a.name, a.node, a.board, Iso(a.tMs),
                        a.severity.isEmpty() ? QStringLiteral("warn") : a.severity, a.text);
    }
    const QString url = hub_.config().publicUrl;
    if (!url.isEmpty()) {
        // An alert without a board links to the hub's front page, one with a board to that board's
        // page. Names are percent-encoded, so a & or a space in one cannot break the query.
        text += a.board.isEmpty()
                    ? QStringLiteral("\n%1/\n").arg(url)
                    : QStringLiteral("\n%1/board?node=%2&board=%3\n")
                          .arg(url, QString::fromUtf8(QUrl::toPercentEncoding(a.node)),
                               QString::fromUtf8(QUrl::toPercentEncoding(a.board)));
    }
    return text + QStringLiteral("\n-- %1, the lab's hub\n").arg(hub_.config().name);
}

void AlertEngine::onEvents(const QString& node, const QString& board,
                           const QVector<NodeEvent>& events, bool live) {
    if (!live) {
        return;  // what happened while the broker was gone has passed
    }
    for (const NodeEvent& e : events) {
        BoardAlarm alarm;
        if (!LabMessage::AlarmOf(e, &alarm) || !alarm.active || alarm.acknowledged) {
            continue;
        }
        // Marked before the board's next state arrives, so onBoardState() finds the alarm known
        // and does not raise it a second time.
        activeAlarms_[node + u'/' + board].insert(alarm.name);
        raise(
            {QStringLiteral("alarm"), node, board, alarm.name, alarm.severity, alarm.text, e.tMs});
    }
}

// Compares the alarms in the board's state with those known before. With "hot" known and "hot" and
// "fan" in the state, "fan" alone is raised; when a later state lacks "hot" it is forgotten, so
// its return is news again. An acknowledged alarm is not raised but becomes known, so losing the
// acknowledgement later raises nothing.
void AlertEngine::onBoardState(const QString& node, const QString& board) {
    const LabModel::Node* n = hub_.model().node(node);
    if (!n || !n->boards.contains(board)) {
        return;
    }
    const LabModel::Board& b = *n->boards.constFind(board);
    // A reference into the hash: raise() must not add to activeAlarms_, as a rehash would leave it
    // dangling.
    QSet<QString>& known = activeAlarms_[node + u'/' + board];
    QSet<QString> now;
    for (const BoardAlarm& a : LabMessage::AlarmsOf(b.state)) {
        now.insert(a.name);
        if (!known.contains(a.name) && !a.acknowledged) {
            raise({QStringLiteral("alarm"), node, board, a.name, a.severity, a.text, b.stateMs});
        }
    }
    known = now;
}

// Only the loss is told; a node coming back raises nothing. The severity here is for the webhook's
// JSON, as raise() compares severities for alarms alone.
void AlertEngine::onNodeStatus(const QString& node, bool online, qint64 ms) {
    if (!online) {
        raise({QStringLiteral("nodeLost"), node, {}, {}, QStringLiteral("error"), {}, ms});
    }
}

// Each rule is judged on its own, so one alert may go out through several rules. The board
// patterns are skipped for an alert without a board, otherwise a rule meant for certain boards
// could not tell of a lost node.
void AlertEngine::raise(const Alert& a) {
    const qint64 now = hub_.now();
    for (const AlertRules::Rule& rule : rules_.rules) {
        if (!rule.kinds.contains(a.kind) || !AlertRules::Matches(rule.nodes, a.node) ||
            (!a.board.isEmpty() && !AlertRules::Matches(rule.boards, a.board)) ||
            (a.kind == QLatin1String("alarm") && RankOf(a.severity) < rule.minSeverity)) {
            continue;
        }
        // The rule's name is part of the key, so rules with different names keep separate quiet
        // periods. A lost node leaves the last two parts empty, as in "night|nodeLost|n1||".
        const QString key =
            rule.name + u'|' + a.kind + u'|' + a.node + u'|' + a.board + u'|' + a.name;
        const auto last = lastSent_.constFind(key);
        // With quietSeconds 600 the limit is 600000 ms: a repeat after 599999 ms is skipped, one
        // after 600000 ms goes out. The product is taken in 64 bits, so a long period cannot
        // overflow an int.
        if (last != lastSent_.constEnd() && now - *last < qint64(rule.quietSeconds) * 1000) {
            continue;  // told already, within the quiet period
        }
        // Noted before anything is sent, so the quiet period runs from the attempt, whether or not
        // the delivery succeeds.
        lastSent_.insert(key, now);
        // Shared by all deliveries of this rule; channel and target are filled in per delivery,
        // outcome and detail by record(). The time is that of the sending, not of the alarm.
        AlertRecord base{now, rule.name, a.kind, a.node, a.board, Subject(a), {}, {}, {}, {}};
        if (!rule.email.isEmpty()) {
            Delivery d{base, rule.email, body(a), {}};
            d.record.channel = QStringLiteral("email");
            d.record.target = rule.email.join(QStringLiteral(", "));
            enqueue(std::move(d));
        }
        for (const QString& hook : rule.webhooks) {
            const QJsonObject json{{"hub", hub_.config().name},
                                   {"rule", rule.name},
                                   {"kind", a.kind},
                                   {"node", a.node},
                                   {"board", a.board},
                                   {"alarm", a.name},
                                   {"severity", a.severity},
                                   {"text", a.text},
                                   {"time", Iso(a.tMs)},
                                   {"subject", Subject(a)}};
            Delivery d{base, {}, {}, QJsonDocument(json).toJson(QJsonDocument::Compact)};
            d.record.channel = QStringLiteral("webhook");
            d.record.target = hook;
            enqueue(std::move(d));
        }
    }
}

// Takes the delivery over and tries to start it at once. A full queue refuses the new one and
// keeps those already waiting; the refusal is recorded as a failure.
void AlertEngine::enqueue(Delivery d) {
    if (int(waiting_.size()) >= kMaxWaiting) {
        record(d.record, false, QStringLiteral("dropped: too many alerts waiting"));
        return;
    }
    waiting_.push_back(std::move(d));
    pump();
}

void AlertEngine::record(AlertRecord r, bool ok, const QString& detail) {
    r.outcome = ok ? QStringLiteral("sent") : QStringLiteral("failed");
    // The stored detail is cut to 500 characters, while the log line below gets the whole text.
    r.detail = detail.left(500);
    if (!ok) {
        qWarning("pulsaverde-hub: alert %s by %s to %s failed: %s", qPrintable(r.subject),
                 qPrintable(r.channel), qPrintable(r.target), qPrintable(detail));
    }
    IngestBatch batch;
    batch.alerts.append(r);
    hub_.writer().submit(std::move(batch));
}

// Starts all that may start now. Webhooks leave the queue at once, so what stays behind is mail
// waiting for one of the kMaxMailsAtOnce places.
void AlertEngine::pump() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->record.channel == QLatin1String("webhook")) {
            const Delivery d = std::move(*it);
            it = waiting_.erase(it);
            // The target is the hook's name in the configuration. AlertRules::parse() refuses a
            // rule naming a hook that is not set, so the lookup finds an entry.
            const AlertRules::Webhook& hook = rules_.webhooks[d.record.target];
            QNetworkRequest request{QUrl(hook.url)};
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/json"));
            request.setRawHeader("User-Agent", "pulsaverde-hub");
            for (auto h = hook.headers.begin(); h != hook.headers.end(); ++h) {
                request.setRawHeader(h.key(), h.value());
            }
            request.setTransferTimeout(hook.timeoutSeconds * 1000);
            // A redirect is not followed: the post and its headers go to the configured address
            // alone, and a 302 is recorded as failed because 302 / 100 is 3.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            if (!hook.caFile.isEmpty()) {
                QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
                // Replaces the default authorities for this request rather than adding to them.
                tls.setCaCertificates(QSslCertificate::fromPath(hook.caFile, QSsl::Pem));
                request.setSslConfiguration(tls);
            }
            QNetworkReply* reply = network_.post(request, d.json);
            const AlertRecord r = d.record;
            connect(reply, &QNetworkReply::finished, this, [this, reply, r] {
                // Stays 0 when no HTTP answer came (no connection, a time-out), and then the
                // network's own error text is the detail.
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const bool ok = reply->error() == QNetworkReply::NoError && status / 100 == 2;
                record(
                    r, ok,
                    ok ? QStringLiteral("HTTP %1").arg(status)
                       : (status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString()));
                reply->deleteLater();
            });
            continue;
        }
        if (mailing_ >= kMaxMailsAtOnce) {
            // Steps over this mail instead of stopping, so a webhook behind it need not wait for
            // the relay.
            ++it;
            continue;
        }
        const Delivery d = std::move(*it);
        it = waiting_.erase(it);
        ++mailing_;
        auto* mail = new SmtpClient(rules_.smtp, this);
        const AlertRecord r = d.record;
        mail->send(d.to, d.record.subject, d.body, [this, mail, r](bool ok, const QString& error) {
            --mailing_;
            record(r, ok, ok ? QStringLiteral("taken by the relay") : error);
            mail->deleteLater();
            // A place is free, so the queue is looked at again. Queued, because a direct call
            // could re-enter the loop above while it holds an iterator into waiting_.
            QMetaObject::invokeMethod(this, &AlertEngine::pump, Qt::QueuedConnection);
        });
    }
}
