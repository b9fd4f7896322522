/*
 * Runs the node's side of the lab network: it ties the rack's boards, the remote requests and the
 * broker link together. Start fixes the topic base, creates LabRemote and one feed per board, then
 * starts the link; later changes arrive as signals from the link and the rack. Feeds publish
 * through Send, which records each message in m_unacked until OnAcknowledged removes it. The
 * number waiting there and the link's state together decide, in UpdateLive, whether the feeds are
 * live. Each visible change ends in Changed, which refreshes the status and calls the listener.
 */
#include "lab/LabNode.h"

#include <QLoggingCategory>
#include <algorithm>

#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "lab/LabBacklogReader.h"
#include "lab/LabBoardFeed.h"
#include "lab/LabPayloads.h"
#include "lab/LabRemote.h"
#include "record/SessionTypes.h"
#include "settings/Version.h"

Q_LOGGING_CATEGORY(lcLab, "pulsaverde.lab", QtInfoMsg)

LabNode::LabNode(BoardRack& rack, const IClock* clock, QObject* parent)
    : QObject(parent), m_rack(rack), m_clock(clock ? clock : &m_steadyClock) {
    connect(&m_link, &MqttLink::up, this, &LabNode::OnUp);
    connect(&m_link, &MqttLink::down, this, &LabNode::OnDown);
    connect(&m_link, &MqttLink::acknowledged, this, &LabNode::OnAcknowledged);
    connect(&m_link, &MqttLink::subscribed, this, [this](const QList<int>& granted) {
        // A refused subscription: no request can reach this node.
        for (const int code : granted) {
            // In MQTT, codes from 0x80 up are failures; lower ones state the granted quality of
            // service.
            if (code >= 0x80) {
                m_status.problem = QStringLiteral(
                                       "The broker refuses the node's subscription to %1+/cmd/+ "
                                       "(reason %2): remote requests cannot arrive; check its ACL")
                                       .arg(QString::fromUtf8(m_base))
                                       .arg(code);
                Changed();
            }
        }
    });
}

// The feeds go before m_remote because their state sources call it. The link leaves last, with the
// same offline text on the status topic that Start set as the will.
LabNode::~LabNode() {
    // The feeds and requests first: nothing is handed to the link while it leaves.
    m_feeds.clear();
    m_remote.reset();
    m_link.Stop(StatusTopic(), LabPayloads::Offline());
}

// A non-empty m_base marks a started node: a second call returns true and ignores the new options.
bool LabNode::Start(const LabOptions& options, QString* error) {
    if (!m_base.isEmpty())
        return true;
    m_options = options;
    // Node "left-pc" gives "pulsaverde/v1/left-pc/". It must be set before the will topic, the
    // subscription and the feeds, which all build on it.
    m_base = QByteArray(kTopicRoot) + options.node.toUtf8() + '/';
    m_started = m_clock->Utc().toUTC();
    m_status.broker = options.BrokerText();
    m_status.node = options.node;
    m_status.remoteControl = !options.operators.isEmpty();
    m_status.operators = options.operators;

    MqttLinkConfig config;
    config.options = options;
    config.clientId = "pulsaverde-" + options.node.toUtf8();
    config.willTopic = StatusTopic();
    config.willPayload = LabPayloads::Offline();
    config.subscriptions << m_base + "+/cmd/+";
    // Created before the first AddFeed, since the state source of every feed goes through
    // m_remote.
    m_remote = std::make_unique<LabRemote>(m_rack, options.node, options.operators, *m_clock);
    connect(m_remote.get(), &LabRemote::requestsChanged, this, [this] {
        m_status.lastRequests = m_remote->LastRequests();
        m_status.requestsRefused = m_remote->Refused();
        Changed();
    });
    connect(&m_link, &MqttLink::messageReceived, this, [this](const MqttMessage& message) {
        m_remote->OnMessage(message, [this](const QByteArray& topic, const QByteArray& payload,
                                            const QByteArray& correlation) {
            return SendAnswer(topic, payload, correlation);
        });
    });
    for (Instrument* board : m_rack.Boards())
        AddFeed(board);
    connect(&m_rack, &BoardRack::boardAdded, this, &LabNode::AddFeed);
    connect(&m_rack, &BoardRack::boardRemoved, this, &LabNode::RemoveFeed);
    // The birth lists boards by name, so a rename needs a new one. The state is forced out as
    // well, because its content may not have changed.
    connect(&m_rack, &BoardRack::boardRenamed, this, [this](Instrument* board, const QString&) {
        for (const auto& feed : m_feeds)
            if (&feed->Board() == board)
                feed->PublishState(true);
        PublishBirth();
    });
    // Clearing m_base marks the node as not started, so a later Start is not taken for a repeated
    // call.
    if (!m_link.Start(config, error)) {
        m_base.clear();
        m_feeds.clear();
        m_remote.reset();
        return false;
    }
    qCInfo(lcLab).noquote() << "node" << options.node << "joining" << options.BrokerText();
    return true;
}

// A board may join at any time, so its feed starts with the live state the other feeds have now.
// The feed is stored before the birth is published, because PublishBirth takes the names from
// m_feeds.
void LabNode::AddFeed(Instrument* board) {
    auto feed = std::make_unique<LabBoardFeed>(*board, *this);
    feed->SetStateSource([this, board] { return m_remote->StateOf(board); });
    connect(feed.get(), &LabBoardFeed::backlogChanged, this, &LabNode::Changed);
    feed->SetLive(m_link.IsUp() && !m_congested);
    m_feeds.push_back(std::move(feed));
    if (m_link.IsUp())
        PublishBirth();
}

void LabNode::RemoveFeed(Instrument* board) {
    const auto it = std::find_if(m_feeds.begin(), m_feeds.end(),
                                 [board](const auto& feed) { return &feed->Board() == board; });
    if (it == m_feeds.end())
        return;
    (*it)->ClearState();
    // ClearState has to come before this, while the feed still exists; the birth comes after, so
    // that it no longer lists the board.
    m_feeds.erase(it);
    if (m_link.IsUp())
        PublishBirth();
    Changed();
}

QByteArray LabNode::Topic(const QString& board, const QString& leaf) const {
    return m_base + board.toUtf8() + '/' + leaf.toUtf8();
}

// False means the link did not take the message and acked will not be called, so the caller still
// has to account for the data.
bool LabNode::Send(const QByteArray& topic, const QByteArray& payload, bool retain,
                   std::function<void()> acked) {
    if (!m_link.IsUp())
        return false;
    const int mid = m_link.Publish(topic, payload, retain);
    if (mid < 0)
        return false;
    m_unacked.insert(mid, {topic, std::move(acked)});
    ++m_status.messagesSent;
    // The message that makes 513 waiting pauses the feeds. It has itself been taken, so the result
    // is still true.
    if (!m_congested && m_unacked.size() > kMaxUnacked)
        SetCongested(true);
    return true;
}

// Answers are not retained and carry the correlation of their request. They go out even while the
// feeds are paused, and count among the unconfirmed messages without starting a pause themselves.
bool LabNode::SendAnswer(const QByteArray& topic, const QByteArray& payload,
                         const QByteArray& correlation) {
    if (!m_link.IsUp())
        return false;
    const int mid = m_link.Publish(topic, payload, false, correlation);
    if (mid < 0)
        return false;
    m_unacked.insert(mid, {topic, {}});
    ++m_status.messagesSent;
    return true;
}

// Created on first use and then shared by all feeds; a node that never has a backlog to read never
// creates it.
LabBacklogReader& LabNode::Backlog() {
    if (!m_backlog)
        m_backlog = std::make_unique<LabBacklogReader>();
    return *m_backlog;
}

void LabNode::PublishBirth() {
    QStringList boards;
    for (const auto& feed : m_feeds)
        boards << feed->Name();
    Send(StatusTopic(),
         LabPayloads::Birth(QStringLiteral(PV_PRODUCT_VERSION), boards,
                            FormatUtcIso(m_started.toMSecsSinceEpoch()), m_status.remoteControl),
         true);
}

// The birth goes out before the feeds turn live, so it is handed to the link ahead of the values
// they send.
void LabNode::OnUp() {
    qCInfo(lcLab).noquote() << "node" << m_options.node << "joined" << m_status.broker;
    m_status.link = LabStatus::Link::Up;
    m_status.problem.clear();
    m_status.upSince = m_clock->Utc().toUTC();
    PublishBirth();
    UpdateLive();
    Changed();
}

// The same reason reported again while already down is neither logged nor passed to the listener.
void LabNode::OnDown(const QString& why) {
    const bool changed = m_status.problem != why || m_status.link != LabStatus::Link::Down;
    m_status.link = LabStatus::Link::Down;
    m_status.problem = why;
    UpdateLive();
    if (changed) {
        qCWarning(lcLab).noquote() << why;
        Changed();
    }
}

void LabNode::OnAcknowledged(int mid, int reasonCode) {
    const auto it = m_unacked.find(mid);
    if (it == m_unacked.end())
        return;
    // Copied and erased before the callback runs: acked may send again, and an insert into
    // m_unacked can invalidate the iterator.
    const Unacked entry = it.value();
    m_unacked.erase(it);
    if (reasonCode >= 0x80) {
        // One text for every topic, so it is told once.
        const QString user =
            m_options.user.isEmpty() ? QStringLiteral("its certificate's name") : m_options.user;
        const QString problem =
            QStringLiteral(
                "The broker refuses what the node publishes under %1 (reason %2): its "
                "ACL must let the node's user (%3) write there; the lab's ACL does "
                "when the user is the node's name (%4)")
                .arg(QString::fromUtf8(m_base) + QLatin1Char('#'))
                .arg(reasonCode)
                .arg(user, m_options.node);
        if (problem != m_status.problem) {
            m_status.problem = problem;
            qCWarning(lcLab).noquote() << problem;
            Changed();
        }
    }
    // Called for a refused message too: it tells that the broker has answered, not that it
    // accepted.
    if (entry.acked)
        entry.acked();
    // Resuming at 127 waiting, far below the 512 that are allowed, keeps the feeds from switching
    // on and off with every confirmation. It is tested after the callback, so anything sent from
    // there is counted.
    if (m_congested && m_unacked.size() < kResumeUnacked)
        SetCongested(false);
}

void LabNode::SetCongested(bool congested) {
    m_congested = congested;
    UpdateLive();
}

void LabNode::UpdateLive() {
    const bool live = m_link.IsUp() && !m_congested;
    for (const auto& feed : m_feeds)
        feed->SetLive(live);
}

LabStatus LabNode::Status() const {
    // The dropped count is read from the link at each call, so it is current even if Changed has
    // not run since.
    LabStatus status = m_status;
    status.messagesDropped = m_link.DroppedMessages();
    return status;
}

void LabNode::SetRemoteRefused(bool refused) {
    if (m_remote)
        m_remote->Guard().SetRefused(refused);
    m_status.remoteRefused = refused;
    Changed();
}

// The spans are summed afresh over all feeds, so the figure also holds after a feed was removed.
// The listener runs synchronously, inside whatever caused the change.
void LabNode::Changed() {
    int spans = 0;
    for (const auto& feed : m_feeds)
        spans += feed->BacklogSpans();
    m_status.backlogSpans = spans;
    if (m_listener)
        m_listener();
}

// The module's entry, which LabSwitch resolves by name.
extern "C" Q_DECL_EXPORT ILabService* pv_create_lab_service(BoardRack& rack) {
    // Created without a parent, so no QObject owner deletes it, and without a clock, so it uses
    // its own steady one.
    return new LabNode(rack);
}
