#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

#include "hub/MqttClient.h"

// A node of the lab network as the hub hears one: its birth and will, a
// retained state per board, values every tick and, after a loss of the
// broker, what it missed as backlog, starting a while before the loss as a
// node that cannot know what the broker still took. Values are numbered:
// value i at t0 + i * tick.
class FakeNode : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kT0 = 1767607200000;  // 2026-01-05T10:00:00Z
    static constexpr int kTickMs = 50;
    static constexpr int kOverlapTicks = 40;  // sent again after a loss: 2 s

    FakeNode(QString node, QStringList boards, quint16 brokerPort, QObject* parent = nullptr);
    ~FakeNode() override;

    bool start(QString* error);
    void stopSending() { timer_.stop(); }
    // Gone as a killed program goes: the broker publishes the will.
    void vanish();
    // An event now (kept for the backlog while the broker is gone).
    void note(const QString& text);

    int ticks() const { return tick_; }
    int backlogMessages() const { return backlogMessages_; }
    bool isConnected() const { return client_ && client_->isConnected(); }

private:
    struct Pending {
        int tick;
        QByteArray values;  // one board's entries
        QByteArray events;
    };
    void onTick();
    void onConnected();
    QByteArray valuesEntry(int tick) const;

    QString node_;
    QStringList boards_;
    quint16 port_;
    std::unique_ptr<MqttClient> client_;
    QTimer timer_;
    int tick_ = 0;
    bool wasConnected_ = false;
    int lostAtTick_ = -1;
    QVector<QByteArray> eventsSinceLoss_;
    QByteArray lastEvents_;
    int backlogMessages_ = 0;
};
