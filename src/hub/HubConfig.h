#pragma once

#include <QJsonObject>
#include <QString>

// The hub's configuration: a JSON file (docs/hub.md), then the command line
// on top. Every path is read as given; relative ones from the file's folder.
struct HubConfig {
    QString name = QStringLiteral("hub");  // in the MQTT client id, the reply topic and alerts
    QString database;                      // a SQLite file or postgresql://...
    QString listen = QStringLiteral("127.0.0.1:8443");
    QString certFile;
    QString keyFile;
    QString usersFile;
    QString staticDir;
    QString publicUrl;  // the address people open, for the links in alerts

    QString brokerUrl = QStringLiteral("mqtt://127.0.0.1:1883");
    QString brokerUser;
    QString brokerPasswordFile;
    QString brokerCaFile;
    QString brokerCertFile;
    QString brokerKeyFile;

    int sessionIdleMinutes = 120;
    int sessionMaxHours = 12;

    QJsonObject alerts;  // read by AlertRules
    QString configDir;   // where the alerts' files are found

    // Fills in what is not given: the data folder's files, the static folder
    // beside the program or installed.
    void applyDefaults();
    bool load(const QString& file, QString* error);
};
