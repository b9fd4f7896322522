/*
 * Fills the hub's settings from a JSON file and then supplies locations for those still empty.
 * load overwrites a field only when the file holds a usable value, so the values already there
 * serve as defaults; applyDefaults touches only empty fields and so keeps what was loaded.
 */
#include "hub/HubConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>

namespace {

// A missing, empty or non-string value keeps the current one, so "" in the file cannot clear a
// path. With the base /etc/hub, "tls/../hub.pem" becomes /etc/hub/hub.pem, while an absolute path
// keeps its own root.
QString PathIn(const QDir& base, const QJsonObject& o, const char* key, const QString& current) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString() || v.toString().isEmpty()) {
        return current;
    }
    const QString text = v.toString();
    // Database URLs are returned untouched: taken as a path, they would be put under the base
    // folder and lose one of their two slashes.
    if (text.startsWith(QLatin1String("postgresql://")) ||
        text.startsWith(QLatin1String("postgres://"))) {
        return text;
    }
    return QDir::cleanPath(base.absoluteFilePath(text));
}

// Unlike PathIn, an empty string counts as given and replaces the current value.
QString StringIn(const QJsonObject& o, const char* key, const QString& current) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : current;
}

}  // namespace

bool HubConfig::load(const QString& file, QString* error) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, f.errorString());
        return false;
    }
    // Checked before reading, so a wrong file is not pulled into memory whole. Exactly 1048576
    // bytes still passes.
    if (f.size() > 1 << 20) {
        *error = QStringLiteral("%1 is larger than 1 MiB").arg(file);
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object: %2 at %3")
                     .arg(file, parse.errorString())
                     .arg(parse.offset);
        return false;
    }
    // No field changes before this point, so a failed load leaves the configuration as it was. The
    // folder is made absolute here, and later changes of the working directory do not move the
    // paths.
    const QDir base = QFileInfo(file).absoluteDir();
    configDir = base.absolutePath();
    const QJsonObject o = doc.object();
    name = StringIn(o, "name", name);
    database = PathIn(base, o, "database", database);
    listen = StringIn(o, "listen", listen);
    certFile = PathIn(base, o, "cert", certFile);
    keyFile = PathIn(base, o, "key", keyFile);
    usersFile = PathIn(base, o, "users", usersFile);
    staticDir = PathIn(base, o, "static", staticDir);
    publicUrl = StringIn(o, "publicUrl", publicUrl);
    // A missing section reads as an empty object, in which every lookup falls back to the current
    // value.
    const QJsonObject broker = o.value(QLatin1String("broker")).toObject();
    brokerUrl = StringIn(broker, "url", brokerUrl);
    brokerUser = StringIn(broker, "user", brokerUser);
    brokerPasswordFile = PathIn(base, broker, "passwordFile", brokerPasswordFile);
    brokerCaFile = PathIn(base, broker, "caFile", brokerCaFile);
    brokerCertFile = PathIn(base, broker, "certFile", brokerCertFile);
    brokerKeyFile = PathIn(base, broker, "keyFile", brokerKeyFile);
    const QJsonObject sessions = o.value(QLatin1String("sessions")).toObject();
    // toInt returns its argument when the value is missing or is not a whole number, so "30" in
    // quotes keeps the current setting. The range is not checked here.
    sessionIdleMinutes = sessions.value(QLatin1String("idleMinutes")).toInt(sessionIdleMinutes);
    sessionMaxHours = sessions.value(QLatin1String("maxHours")).toInt(sessionMaxHours);
    // The alerts object is replaced whole, not merged key by key.
    if (o.value(QLatin1String("alerts")).isObject()) {
        alerts = o.value(QLatin1String("alerts")).toObject();
    }
    return true;
}

// Certificate and key get no default here and stay empty unless given.
void HubConfig::applyDefaults() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/pulsaverde-hub");
    if (database.isEmpty()) {
        database = data + QStringLiteral("/hub.db");
    }
    if (usersFile.isEmpty()) {
        usersFile = data + QStringLiteral("/users.json");
    }
    if (staticDir.isEmpty()) {
        // Beside the program in a build tree, in share/ once installed.
        const QDir program(QCoreApplication::applicationDirPath());
        const QString beside = program.filePath(QStringLiteral("hub-static"));
        staticDir = QFileInfo::exists(beside)
                        ? beside
                        : QDir::cleanPath(
                              program.filePath(QStringLiteral("../share/pulsaverde-hub/static")));
    }
}
