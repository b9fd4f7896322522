/*
 * Builds the hub's parts and wires them together: storage first, then the model loaded from it,
 * then the broker client and what consumes its messages. Each message is offered to the remote
 * commands as a possible reply and otherwise goes to ingest, whose signals drive the alert engine.
 * The broker client starts last, once every receiver is connected, and the destructor stops it
 * first.
 */
#include "hub/HubService.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "hub/AlertEngine.h"
#include "hub/HubStore.h"
#include "hub/LabIngest.h"
#include "hub/LabModel.h"
#include "hub/LabTopic.h"
#include "hub/MqttClient.h"
#include "hub/RemoteCommands.h"
#include "hub/StoreWriter.h"

HubService::HubService(HubConfig config, Clock clock, QObject* parent)
    : QObject(parent), config_(std::move(config)), clock_(std::move(clock)) {
    // An empty clock means wall time in milliseconds since the epoch; passing another lets the
    // caller control time.
    if (!clock_) {
        clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
}

HubService::~HubService() {
    // The broker first, so nothing new arrives; then what was heard is written.
    if (mqtt_) {
        mqtt_->stop();
    }
    if (ingest_) {
        ingest_->flush();
    }
    // Objects go before the ones they were given: the commands were handed the broker client, and
    // ingest the writer, so those two are released last.
    alerts_.reset();
    commands_.reset();
    ingest_.reset();
    mqtt_.reset();
    writer_.reset();
}

bool HubService::ParseBroker(const QString& text, QString* host, int* port, bool* tls,
                             QString* error) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        *error =
            QStringLiteral("the broker must be given as mqtts://host[:port] or mqtt://host[:port]");
        return false;
    }
    *tls = scheme == QLatin1String("mqtts");
    *host = url.host();
    *port = url.port(*tls ? 8883 : 1883);
    return true;
}

bool HubService::start(QString* error) {
    if (!LabTopic::IsName(config_.name)) {
        *error = QStringLiteral("the hub's name must be 1-64 letters, digits, '-', '_' or '.'");
        return false;
    }
    const DatabaseUrl url = DatabaseUrl::Parse(config_.database, error);
    if (url.kind == DatabaseUrl::Kind::Invalid) {
        return false;
    }
    // SQLite can create a missing database file but not the folder it lies in.
    if (url.kind == DatabaseUrl::Kind::Sqlite) {
        QDir().mkpath(QFileInfo(url.file).absolutePath());
    }
    reader_ = std::make_unique<HubStore>(QStringLiteral("hub-reader"));
    // The tables are brought up to date before the writer starts and the model loads, as both work
    // on the same database.
    if (!reader_->open(url, error) || !reader_->migrate(error)) {
        return false;
    }
    writer_ = std::make_unique<StoreWriter>(url);
    if (!writer_->start(error)) {
        return false;
    }
    model_ = std::make_unique<LabModel>();
    model_->load(*reader_);

    MqttClient::Options options;
    bool tls = false;
    if (!ParseBroker(config_.brokerUrl, &options.host, &options.port, &tls, error)) {
        return false;
    }
    if (tls) {
        // libmosquitto wants a CA file or folder: the system's by default.
        options.caFile = config_.brokerCaFile.isEmpty()
                             ? QStringLiteral("/etc/ssl/certs/ca-certificates.crt")
                             : config_.brokerCaFile;
        options.certFile = config_.brokerCertFile;
        options.keyFile = config_.brokerKeyFile;
    }
    options.user = config_.brokerUser;
    if (!config_.brokerPasswordFile.isEmpty()) {
        QFile f(config_.brokerPasswordFile);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the broker password file %1: %2")
                         .arg(config_.brokerPasswordFile, f.errorString());
            return false;
        }
        // Only the first line counts, up to 1024 bytes. Trimming drops the line end, but also any
        // spaces at either end of the password.
        options.password = QString::fromUtf8(f.readLine(1024)).trimmed();
    }
    // The broker ties a kept session to the client id, so the id is built from the configured name
    // and stays the same across restarts. Two hubs with one name on the same broker would push
    // each other off.
    options.clientId = QStringLiteral("pulsaverde-hub-") + config_.name;
    // The broker keeps what the hub subscribed to for an hour after a loss.
    options.cleanStart = false;
    options.sessionExpirySeconds = 3600;
    mqtt_ = std::make_unique<MqttClient>(options);
    ingest_ = std::make_unique<LabIngest>(*model_, *writer_, clock_);
    commands_ = std::make_unique<RemoteCommands>(*mqtt_, config_.name, clock_);
    connect(mqtt_.get(), &MqttClient::messageReceived, this, [this](const MqttClient::Message& m) {
        // A message taken as a reply to a command stops here and is not ingested.
        if (!commands_->handleReply(m)) {
            ingest_->handle(m);
        }
    });
    // Parsed before the client starts, so a bad rule ends start before the broker is contacted.
    AlertRules rules;
    if (!rules.parse(config_.alerts, config_.configDir, error)) {
        return false;
    }
    alerts_ = std::make_unique<AlertEngine>(std::move(rules), *this);
    connect(ingest_.get(), &LabIngest::eventsArrived, alerts_.get(), &AlertEngine::onEvents);
    connect(ingest_.get(), &LabIngest::boardStateChanged, alerts_.get(),
            &AlertEngine::onBoardState);
    connect(ingest_.get(), &LabIngest::nodeStatusChanged, alerts_.get(),
            &AlertEngine::onNodeStatus);
    // Everything the nodes publish, the answers to the hub's requests among it.
    mqtt_->subscribe(QStringLiteral("pulsaverde/v1/#"), 1);
    return mqtt_->start(error);
}
