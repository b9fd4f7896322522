#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// Where the hub's alerts go (the "alerts" section of its configuration,
// docs/hub.md): an SMTP relay spoken to with STARTTLS (or TLS from the first
// byte), named webhooks, and rules that pick which alarms and lost nodes go
// to which addresses and hooks, each with a quiet period.
struct AlertRules {
    struct Smtp {
        QString host;
        int port = 587;
        bool implicitTls = false;  // port 465 style; otherwise STARTTLS, always required
        QString caFile;            // empty: the system's authorities
        QString user;
        QString password;  // read from passwordFile
        QString from;
        QString helo = QStringLiteral("pulsaverde-hub");
        int timeoutSeconds = 30;
    };
    struct Webhook {
        QString url;
        QString caFile;
        QMap<QByteArray, QByteArray> headers;
        int timeoutSeconds = 10;
    };
    struct Rule {
        QString name;
        QStringList kinds = {QStringLiteral("alarm"), QStringLiteral("nodeLost")};
        int minSeverity = 1;                        // warn
        QStringList nodes = {QStringLiteral("*")};  // names or shell patterns
        QStringList boards = {QStringLiteral("*")};
        QStringList email;
        QStringList webhooks;  // names of `webhooks`
        int quietSeconds = 600;
    };

    Smtp smtp;
    bool hasSmtp = false;
    QMap<QString, Webhook> webhooks;
    QVector<Rule> rules;

    // Reads the section; files named in it relative to `baseDir`.
    bool parse(const QJsonObject& alerts, const QString& baseDir, QString* error);
    static bool Matches(const QStringList& patterns, const QString& name);
};
