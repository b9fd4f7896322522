#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

// Serves the clients' requests a few at a time, each client in turn, and gives
// the event loop back after a short budget of work: a client that sends costly
// requests as fast as its limit allows delays neither the others nor All off,
// the alarms or the board's values by more than one turn.
class ApiScheduler : public QObject {
    Q_OBJECT

public:
    // Requests of one client waiting for their turn, and their characters;
    // beyond either, the next is refused.
    static constexpr int kMaxWaiting = 512;
    static constexpr qsizetype kMaxWaitingChars = 512 * 1024;
    // Work done in one turn of the event loop before the rest waits for the next.
    static constexpr qint64 kTurnBudgetNs = 2'000'000;

    explicit ApiScheduler(QObject* parent = nullptr);

    // Queues the job behind the client's earlier ones; chars is the size of
    // the text it holds. False when too many wait; the job is then dropped. A
    // client that is gone has its jobs dropped.
    bool Post(QObject* client, std::function<void()> job, qsizetype chars = 0);
    int Waiting(const QObject* client) const;

private:
    struct Lane {
        QPointer<QObject> client;
        std::deque<std::pair<std::function<void()>, qsizetype>> jobs;
        qsizetype chars = 0;
    };
    void Serve();

    std::vector<Lane> m_lanes;
    std::size_t m_next = 0;  // the lane whose turn comes first in the next round
    QTimer m_turn;
};
