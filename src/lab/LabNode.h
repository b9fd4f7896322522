#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "lab/ILabOutlet.h"
#include "lab/LabService.h"
#include "lab/MqttLink.h"
#include "settings/SteadyClock.h"

class BoardRack;
class Instrument;
class LabBoardFeed;
class LabBacklogReader;
class LabRemote;

// This program as a node of the lab network: its birth and will on
// pulsaverde/v1/<node>/status, a feed per board of the rack (state, values,
// events, backlog), the remote requests (LabRemote), and the link to the
// broker that carries them. The boards
// work on whether the broker is there or not; the node only reports.
class LabNode : public QObject, public ILabService, public ILabOutlet {
    Q_OBJECT
public:
    static constexpr char kTopicRoot[] = "pulsaverde/v1/";
    // Messages handed to the link and not yet confirmed by the broker: above
    // kMaxUnacked the boards' feeds stop handing theirs (the record keeps
    // them for the backlog) until fewer than kResumeUnacked wait.
    static constexpr int kMaxUnacked = 512;
    static constexpr int kResumeUnacked = 128;

    // The rack and the clock must outlive the node; no clock: the steady one.
    explicit LabNode(BoardRack& rack, const IClock* clock = nullptr, QObject* parent = nullptr);
    ~LabNode() override;

    // ILabService
    bool Start(const LabOptions& options, QString* error) override;
    LabStatus Status() const override;
    void SetRemoteRefused(bool refused) override;
    void SetStatusListener(std::function<void()> listener) override {
        m_listener = std::move(listener);
    }

    // ILabOutlet
    QByteArray Topic(const QString& board, const QString& leaf) const override;
    bool Send(const QByteArray& topic, const QByteArray& payload, bool retain,
              std::function<void()> acked = {}) override;
    LabBacklogReader& Backlog() override;
    const IClock& Clock() const override { return *m_clock; }

    QByteArray StatusTopic() const { return m_base + "status"; }
    const std::vector<std::unique_ptr<LabBoardFeed>>& Feeds() const { return m_feeds; }
    MqttLink& Link() { return m_link; }

private:
    struct Unacked {
        QByteArray topic;
        std::function<void()> acked;
    };

    void AddFeed(Instrument* board);
    bool SendAnswer(const QByteArray& topic, const QByteArray& payload,
                    const QByteArray& correlation);
    void RemoveFeed(Instrument* board);
    void PublishBirth();
    void OnUp();
    void OnDown(const QString& why);
    void OnAcknowledged(int mid, int reasonCode);
    void SetCongested(bool congested);
    void UpdateLive();
    void Changed();

    BoardRack& m_rack;
    SteadyClock m_steadyClock;
    const IClock* m_clock;
    LabOptions m_options;
    QByteArray m_base;  // pulsaverde/v1/<node>/
    QDateTime m_started;
    MqttLink m_link;
    std::unique_ptr<LabRemote> m_remote;
    std::vector<std::unique_ptr<LabBoardFeed>> m_feeds;
    std::unique_ptr<LabBacklogReader> m_backlog;
    QHash<int, Unacked> m_unacked;
    bool m_congested = false;
    LabStatus m_status;
    std::function<void()> m_listener;
};
