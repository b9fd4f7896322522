#include "api/ApiScheduler.h"

#include <QElapsedTimer>
#include <algorithm>

ApiScheduler::ApiScheduler(QObject* parent) : QObject(parent) {
    // A zero timer runs once per pass of the event loop, after the sockets and
    // the other timers had theirs.
    m_turn.setInterval(0);
    connect(&m_turn, &QTimer::timeout, this, &ApiScheduler::Serve);
}

bool ApiScheduler::Post(QObject* client, std::function<void()> job, qsizetype chars) {
    auto lane = std::find_if(m_lanes.begin(), m_lanes.end(),
                             [client](const Lane& l) { return l.client == client; });
    if (lane == m_lanes.end()) {
        m_lanes.push_back(Lane{client, {}, 0});
        lane = m_lanes.end() - 1;
    }
    if (static_cast<int>(lane->jobs.size()) >= kMaxWaiting ||
        lane->chars + chars > kMaxWaitingChars)
        return false;
    lane->jobs.emplace_back(std::move(job), chars);
    lane->chars += chars;
    if (!m_turn.isActive())
        m_turn.start();
    return true;
}

int ApiScheduler::Waiting(const QObject* client) const {
    for (const Lane& l : m_lanes) {
        if (l.client == client)
            return static_cast<int>(l.jobs.size());
    }
    return 0;
}

void ApiScheduler::Serve() {
    QElapsedTimer spent;
    spent.start();
    // One job of each client in turn, until the budget is spent or nothing waits.
    bool served = true;
    while (served && spent.nsecsElapsed() < kTurnBudgetNs) {
        served = false;
        const std::size_t start = m_next;
        const std::size_t count = m_lanes.size();
        for (std::size_t n = 0; n < count && spent.nsecsElapsed() < kTurnBudgetNs; ++n) {
            const std::size_t i = (start + n) % count;
            if (m_lanes[i].client.isNull() || m_lanes[i].jobs.empty())
                continue;
            std::function<void()> job = std::move(m_lanes[i].jobs.front().first);
            m_lanes[i].chars -= m_lanes[i].jobs.front().second;
            m_lanes[i].jobs.pop_front();
            m_next = (i + 1) % count;
            // A job may post more, which may add lanes behind these.
            job();
            served = true;
        }
    }
    std::erase_if(m_lanes, [](const Lane& l) { return l.client.isNull() || l.jobs.empty(); });
    if (m_lanes.empty()) {
        m_turn.stop();
        m_next = 0;
    } else {
        m_next %= m_lanes.size();
    }
}
