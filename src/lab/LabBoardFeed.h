#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

#include "record/SessionTypes.h"

class ILabOutlet;
class Instrument;
struct LabBacklogChunk;
struct LinkSample;

// What the lab network hears of one board: its values and events as they
// come, batched (at most kBatchMs apart), its retained state when it changes
// (at most every kStateMinMs), and, after a while without the broker, what it
// missed, read back from the board's session record oldest first and paced so
// the live values keep flowing. While the node is not live nothing is held
// here: the record has it all, and what was not handed to the link is
// exactly what the backlog sends.
class LabBoardFeed : public QObject {
    Q_OBJECT
public:
    static constexpr int kBatchMs = 100;
    static constexpr int kStateMinMs = 250;
    // A backlog message holds up to kBacklogRows rows; at most
    // kBacklogInFlight wait for the broker and kBacklogPerSecond go a second.
    static constexpr int kBacklogRows = 500;
    static constexpr int kBacklogInFlight = 2;
    static constexpr int kBacklogPerSecond = 10;
    // The record's writer commits every 250 ms: rows not there yet are asked
    // for again, for a few seconds at most.
    static constexpr int kBacklogRetryMs = 250;
    static constexpr int kBacklogRetries = 20;
    static constexpr int kMaxGaps = 32;
    static constexpr int kMaxGapSessions = 8;

    // board and outlet must outlive the feed. Not live until SetLive(true):
    // what comes before is sent as backlog.
    LabBoardFeed(Instrument& board, ILabOutlet& outlet, QObject* parent = nullptr);
    ~LabBoardFeed() override;

    Instrument& Board() const { return m_board; }
    QString Name() const;

    // The board's state as JSON, retained on <board>/state.
    void SetStateSource(std::function<QByteArray()> state) { m_stateSource = std::move(state); }
    // Live: the link takes what comes; going live after a while without it
    // queues what was missed for the backlog.
    void SetLive(bool live);
    bool IsLive() const { return m_live; }
    // Sends the state now if it changed (force: even if not, as after a new connection).
    void PublishState(bool force = false);
    // The board is going: its retained state is taken back (when live).
    void ClearState();
    // Spans of the record still to send.
    int BacklogSpans() const { return static_cast<int>(m_gaps.size()); }
    quint64 BacklogMessagesSent() const { return m_backlogSent; }

signals:
    void backlogChanged();

private:
    struct Gap {
        qint64 valuesFrom = 0, valuesTo = 0;  // after From, up to To
        qint64 eventsFrom = 0, eventsTo = 0;
        QStringList sessions;  // the record files the span may lie in, in order
    };

    void OnSamples(const std::vector<LinkSample>& samples);
    void OnEvent(SessionEventKind kind, const QString& source, const QString& text,
                 const QString& verdict, qint64 monoNs);
    void ScheduleFlush();
    void Flush();
    void ScheduleState();
    void PumpBacklog();
    void OnChunk(const LabBacklogChunk& chunk);
    void NextBacklogPart();

    Instrument& m_board;
    ILabOutlet& m_outlet;
    std::function<QByteArray()> m_stateSource;
    bool m_live = false;

    QByteArray m_values;  // the batch being built, JSON entries
    qint64 m_valuesLastNs = 0;
    QByteArray m_events;
    qint64 m_eventsLastNs = 0;
    QTimer m_flush;
    qint64 m_lastFlushNs = 0;

    QByteArray m_lastState;
    QByteArray m_lastStateTopic;
    QTimer m_state;
    qint64 m_lastStateNs = 0;

    // What the link has taken, and the newest this feed has seen.
    qint64 m_valuesHandedNs = 0, m_valuesSeenNs = 0;
    qint64 m_eventsHandedNs = 0, m_eventsSeenNs = 0;
    QStringList m_gapSessions;  // while not live

    std::deque<Gap> m_gaps;
    int m_part = 0;            // the file of the front span being read
    bool m_partEvents = true;  // events first (a few), then the values
    qint64 m_afterId = 0;
    qint64 m_reachedNs = 0;  // the newest row read of this kind in this span
    int m_retries = 0;
    bool m_reading = false;
    int m_inFlight = 0;
    qint64 m_lastBacklogNs = 0;
    quint64 m_backlogSent = 0;
    QTimer m_backlogTimer;
};
