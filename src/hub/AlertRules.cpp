/*
 * Reads the alert settings from JSON into the relay, the webhooks and the rules, and tests names
 * against a rule's patterns. parse() goes in that order because a rule is checked against what was
 * read before it: mail needs the relay, and each hook it names must exist. It stops at the first
 * mistake with a message in *error, leaving what was read so far in the object, so after false the
 * object is not to be used.
 */
#include "hub/AlertRules.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#include "hub/LabMessage.h"

namespace {

// Lets a setting be one string or a list: "n1" and ["n1"] mean the same. In a list, entries that
// are not strings are skipped. The fallback stands in only for a missing value or one of another
// type, so an empty list stays empty, and as nodes or boards it then matches no name.
QStringList Strings(const QJsonValue& v, const QStringList& fallback) {
    if (v.isString()) {
        return {v.toString()};
    }
    if (!v.isArray()) {
        return fallback;
    }
    QStringList out;
    for (const QJsonValue& e : v.toArray()) {
        if (e.isString()) {
            out.append(e.toString());
        }
    }
    return out;
}

// A mail address as the configuration gives it, fit for a command line of SMTP.
bool IsAddress(const QString& a) {
    // One @ with something on both sides: "ops@lab" passes without a dot, "a@b@c" does not, as
    // neither half may hold an @.
    static const QRegularExpression re(QStringLiteral("^[^\\s<>@,;:\"]+@[^\\s<>@,;:\"]+$"));
    return a.size() <= 254 && re.match(a).hasMatch();
}

}  // namespace

// One fitting pattern is enough, and an empty list fits nothing. A pattern must cover the whole
// name: "lab-*" takes "lab-3" but not "my-lab-3". Upper and lower case differ.
bool AlertRules::Matches(const QStringList& patterns, const QString& name) {
    for (const QString& p : patterns) {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(p));
        if (re.match(name).hasMatch()) {
            return true;
        }
    }
    return false;
}

// error must not be null, since it is written without a test. A relative file name is taken from
// baseDir, an absolute one stays as it is.
bool AlertRules::parse(const QJsonObject& alerts, const QString& baseDir, QString* error) {
    const QDir base(baseDir);
    const QJsonObject s = alerts.value(QLatin1String("smtp")).toObject();
    // A missing or empty section means no relay: hasSmtp stays false, which is fine as long as no
    // rule sends mail.
    if (!s.isEmpty()) {
        hasSmtp = true;
        smtp.host = s.value(QLatin1String("host")).toString();
        const QString tls = s.value(QLatin1String("tls")).toString(QStringLiteral("starttls"));
        if (tls != QLatin1String("starttls") && tls != QLatin1String("implicit")) {
            *error = QStringLiteral(
                "alerts.smtp.tls is \"starttls\" or \"implicit\": mail goes encrypted");
            return false;
        }
        smtp.implicitTls = tls == QLatin1String("implicit");
        // The default port depends on the kind of TLS, so tls is read first: 465 for "implicit",
        // 587 for "starttls". The default also stands in for a port that is not a whole number.
        smtp.port = s.value(QLatin1String("port")).toInt(smtp.implicitTls ? 465 : 587);
        if (s.contains(QLatin1String("caFile"))) {
            smtp.caFile = base.absoluteFilePath(s.value(QLatin1String("caFile")).toString());
        }
        smtp.user = s.value(QLatin1String("user")).toString();
        if (s.contains(QLatin1String("passwordFile"))) {
            QFile f(base.absoluteFilePath(s.value(QLatin1String("passwordFile")).toString()));
            if (!f.open(QIODevice::ReadOnly)) {
                *error =
                    QStringLiteral("cannot read alerts.smtp.passwordFile: %1").arg(f.errorString());
                return false;
            }
            // The first line is the password; trimmed() takes off its line end, and also any
            // spaces around it.
            smtp.password = QString::fromUtf8(f.readLine(1024)).trimmed();
        }
        smtp.from = s.value(QLatin1String("from")).toString();
        smtp.helo = s.value(QLatin1String("helo")).toString(smtp.helo);
        smtp.timeoutSeconds = s.value(QLatin1String("timeoutSeconds")).toInt(smtp.timeoutSeconds);
        if (smtp.host.isEmpty() || !IsAddress(smtp.from) || smtp.helo.contains(QLatin1Char(' '))) {
            *error = QStringLiteral("alerts.smtp needs a host and a from address");
            return false;
        }
    }
    const QJsonObject hooks = alerts.value(QLatin1String("webhooks")).toObject();
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        const QJsonObject h = it.value().toObject();
        Webhook w;
        w.url = h.value(QLatin1String("url")).toString();
        const QUrl url(w.url);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
            *error = QStringLiteral("alerts.webhooks.%1 needs an http(s) url").arg(it.key());
            return false;
        }
        if (h.contains(QLatin1String("caFile"))) {
            w.caFile = base.absoluteFilePath(h.value(QLatin1String("caFile")).toString());
        }
        const QJsonObject headers = h.value(QLatin1String("headers")).toObject();
        for (auto hh = headers.begin(); hh != headers.end(); ++hh) {
            const QByteArray name = hh.key().toLatin1();
            const QByteArray value = hh.value().toString().toUtf8();
            // AlertEngine sends these as raw headers, where a line end would begin another header.
            if (name.contains('\n') || name.contains('\r') || value.contains('\n') ||
                value.contains('\r')) {
                *error = QStringLiteral("alerts.webhooks.%1: a header cannot hold a line end")
                             .arg(it.key());
                return false;
            }
            w.headers.insert(name, value);
        }
        w.timeoutSeconds = h.value(QLatin1String("timeoutSeconds")).toInt(w.timeoutSeconds);
        webhooks.insert(it.key(), w);
    }
    int n = 0;
    for (const QJsonValue& v : alerts.value(QLatin1String("rules")).toArray()) {
        const QJsonObject o = v.toObject();
        Rule r;
        // The count goes up for named rules too, so an unnamed rule is called by its place: the
        // second in the list is "rule2" even when the first has a name. AlertEngine builds its
        // quiet-period key from this name, so rules sharing a name share the period.
        r.name = o.value(QLatin1String("name")).toString(QStringLiteral("rule%1").arg(++n));
        r.kinds = Strings(o.value(QLatin1String("kinds")), r.kinds);
        const QString severity =
            o.value(QLatin1String("minSeverity")).toString(QStringLiteral("warn"));
        // Negative for a word it does not know. Refusing it here keeps a typing mistake from
        // becoming a rank that lets everything through.
        r.minSeverity = LabMessage::SeverityRank(severity);
        if (r.minSeverity < 0) {
            *error =
                QStringLiteral("rule %1: minSeverity is info, warn, error or critical").arg(r.name);
            return false;
        }
        r.nodes = Strings(o.value(QLatin1String("nodes")), r.nodes);
        r.boards = Strings(o.value(QLatin1String("boards")), r.boards);
        // Neither target is required: a rule without addresses and hooks is accepted and sends
        // nothing.
        r.email = Strings(o.value(QLatin1String("email")), {});
        r.webhooks = Strings(o.value(QLatin1String("webhooks")), {});
        r.quietSeconds = o.value(QLatin1String("quietSeconds")).toInt(r.quietSeconds);
        for (const QString& a : r.email) {
            if (!IsAddress(a)) {
                *error = QStringLiteral("rule %1: %2 is not a mail address").arg(r.name, a);
                return false;
            }
        }
        if (!r.email.isEmpty() && !hasSmtp) {
            *error = QStringLiteral("rule %1 sends mail, but alerts.smtp is not set").arg(r.name);
            return false;
        }
        for (const QString& w : r.webhooks) {
            if (!webhooks.contains(w)) {
                *error =
                    QStringLiteral("rule %1 names the webhook %2, which is not set").arg(r.name, w);
                return false;
            }
        }
        rules.append(r);
    }
    return true;
}
