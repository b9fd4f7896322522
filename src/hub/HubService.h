#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "hub/HubConfig.h"

class AlertEngine;
class HubStore;
class LabIngest;
class LabModel;
class MqttClient;
class RemoteCommands;
class StoreWriter;

// The hub's lab side, built in one place: the database (made or upgraded,
// one writer, one reader), the lab's picture, the broker's client and what
// reads its messages, and the requests sent to the nodes.
class HubService : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>;  // ms since the epoch

    explicit HubService(HubConfig config, Clock clock = {}, QObject* parent = nullptr);
    ~HubService() override;

    bool start(QString* error);

    const HubConfig& config() const { return config_; }
    qint64 now() const { return clock_(); }
    HubStore& reader() { return *reader_; }
    StoreWriter& writer() { return *writer_; }
    LabModel& model() { return *model_; }
    LabIngest& ingest() { return *ingest_; }
    MqttClient& mqtt() { return *mqtt_; }
    RemoteCommands& commands() { return *commands_; }

    // Parses mqtt://host[:port] and mqtts://host[:port].
    static bool ParseBroker(const QString& url, QString* host, int* port, bool* tls,
                            QString* error);

private:
    HubConfig config_;
    Clock clock_;
    std::unique_ptr<HubStore> reader_;
    std::unique_ptr<StoreWriter> writer_;
    std::unique_ptr<LabModel> model_;
    std::unique_ptr<MqttClient> mqtt_;
    std::unique_ptr<LabIngest> ingest_;
    std::unique_ptr<RemoteCommands> commands_;
    std::unique_ptr<AlertEngine> alerts_;
};
