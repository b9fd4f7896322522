/*
 * Sends one board's values, events and state to the lab's broker while the link is live, and later
 * sends from the session record what was missed. OnSamples and OnEvent collect entries that Flush
 * sends in batches; the state has its own timer and retained topic. SetLive turns the time between
 * the last entry handed over and the last one seen into a Gap. PumpBacklog and OnChunk then work
 * through the gaps, oldest first, one read at a time.
 */
#include "lab/LabBoardFeed.h"

#include <QPointer>
#include <algorithm>

#include "board/Quantities.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "lab/ILabOutlet.h"
#include "lab/LabBacklogReader.h"
#include "lab/LabPayloads.h"
#include "settings/IClock.h"

namespace {

constexpr qint64 kNsPerMs = 1'000'000;

}  // namespace

LabBoardFeed::LabBoardFeed(Instrument& board, ILabOutlet& outlet, QObject* parent)
    : QObject(parent), m_board(board), m_outlet(outlet) {
    // Whatever comes before the first connection is the first backlog.
    const qint64 now = m_outlet.Clock().SteadyNs();
    // Seen is the newest time that came from the board, handed the newest that the link took; what
    // lies between them is missed and becomes a gap in SetLive.
    m_valuesHandedNs = m_valuesSeenNs = now;
    m_eventsHandedNs = m_eventsSeenNs = now;
    const QString path = m_board.Session().CurrentPath();
    if (!path.isEmpty())
        m_gapSessions << path;

    m_flush.setSingleShot(true);
    connect(&m_flush, &QTimer::timeout, this, &LabBoardFeed::Flush);
    m_state.setSingleShot(true);
    connect(&m_state, &QTimer::timeout, this, [this] { PublishState(); });
    m_backlogTimer.setSingleShot(true);
    connect(&m_backlogTimer, &QTimer::timeout, this, &LabBoardFeed::PumpBacklog);

    connect(&board, &Instrument::samplesTaken, this, &LabBoardFeed::OnSamples);
    connect(&board.Session(), &SessionBinding::eventOccurred, this, &LabBoardFeed::OnEvent);
    connect(&board.Session(), &SessionBinding::sessionStarted, this,
            [this](const QString& started) {
                if (!m_live && m_gapSessions.size() < kMaxGapSessions &&
                    !m_gapSessions.contains(started))
                    m_gapSessions << started;
            });
    // Each refresh, and each command judged: the state may have changed.
    connect(&board, &Instrument::refreshed, this, &LabBoardFeed::ScheduleState);
}

LabBoardFeed::~LabBoardFeed() = default;

QString LabBoardFeed::Name() const {
    return m_board.Name();
}

void LabBoardFeed::OnSamples(const std::vector<LinkSample>& samples) {
    if (samples.empty())
        return;
    // Moved before the live check: the samples that come while the link is down are what shows
    // SetLive that there is a gap.
    m_valuesSeenNs = std::max(m_valuesSeenNs, samples.back().monotonicNs);
    if (!m_live)
        return;
    // The wall time of each value as the record computes it: now, less its age.
    const IClock& clock = m_outlet.Clock();
    // Both clocks are read once, so all samples of the call share one base. A sample 250 ms old
    // when the wall clock is at 10000 ms gets 9750.
    const qint64 nowNs = clock.SteadyNs();
    const qint64 nowUtcMs = clock.Utc().toMSecsSinceEpoch();
    for (const LinkSample& sample : samples) {
        if (!IsQuantity(sample.kind))
            continue;
        LabPayloads::AppendValue(
            m_values,
            {QuantityKey(sample.kind), QuantityUnit(sample.kind), sample.value,
             FormatUtcIso(nowUtcMs - (nowNs - sample.monotonicNs) / kNsPerMs), sample.monotonicNs});
        m_valuesLastNs = std::max(m_valuesLastNs, sample.monotonicNs);
    }
    ScheduleFlush();
}

void LabBoardFeed::OnEvent(SessionEventKind kind, const QString& source, const QString& text,
                           const QString& verdict, qint64 monoNs) {
    m_eventsSeenNs = std::max(m_eventsSeenNs, monoNs);
    if (!m_live)
        return;
    const IClock& clock = m_outlet.Clock();
    LabPayloads::AppendEvent(m_events,
                             {SessionEventKindName(kind), source, text, verdict,
                              FormatUtcIso(clock.UtcAt(monoNs).toMSecsSinceEpoch()), monoNs});
    m_eventsLastNs = std::max(m_eventsLastNs, monoNs);
    ScheduleFlush();
    ScheduleState();  // a command, an alarm, a step: the state follows soon
}

// Spaces the flushes by about kBatchMs without delaying the first entry after a quiet time. If
// kBatchMs were 1000, an entry 300 ms after the last flush would wait 700 ms, one after 5 s not at
// all.
void LabBoardFeed::ScheduleFlush() {
    if (m_flush.isActive())
        return;
    const qint64 sinceMs = (m_outlet.Clock().SteadyNs() - m_lastFlushNs) / kNsPerMs;
    m_flush.start(static_cast<int>(std::clamp<qint64>(kBatchMs - sinceMs, 0, kBatchMs)));
}

void LabBoardFeed::Flush() {
    m_lastFlushNs = m_outlet.Clock().SteadyNs();
    if (!m_live)
        return;
    const QString name = Name();
    // The handed mark moves only when the link takes the batch, as the next gap starts from that
    // mark. The list is emptied either way.
    if (!m_events.isEmpty()) {
        if (m_outlet.Send(m_outlet.Topic(name, QStringLiteral("events")),
                          LabPayloads::Batch(name, "events", m_events), false))
            m_eventsHandedNs = m_eventsLastNs;
        m_events.clear();
    }
    if (!m_values.isEmpty()) {
        if (m_outlet.Send(m_outlet.Topic(name, QStringLiteral("values")),
                          LabPayloads::Batch(name, "values", m_values), false))
            m_valuesHandedNs = m_valuesLastNs;
        m_values.clear();
    }
}

void LabBoardFeed::ScheduleState() {
    if (!m_live || m_state.isActive())
        return;
    const qint64 sinceMs = (m_outlet.Clock().SteadyNs() - m_lastStateNs) / kNsPerMs;
    m_state.start(static_cast<int>(std::clamp<qint64>(kStateMinMs - sinceMs, 0, kStateMinMs)));
}

void LabBoardFeed::PublishState(bool force) {
    if (!m_live || !m_stateSource)
        return;
    const QByteArray state = m_stateSource();
    const QByteArray topic = m_outlet.Topic(Name(), QStringLiteral("state"));
    if (!force && state == m_lastState && topic == m_lastStateTopic)
        return;
    // Renamed: the old name's retained state would tell of a board not there.
    if (!m_lastStateTopic.isEmpty() && topic != m_lastStateTopic &&
        m_outlet.Send(m_lastStateTopic, QByteArray(), true))
        m_lastStateTopic.clear();
    // Remembered only once the link takes it: a refused state still counts as changed at the next
    // call.
    if (m_outlet.Send(topic, state, true)) {
        m_lastState = state;
        m_lastStateTopic = topic;
        m_lastStateNs = m_outlet.Clock().SteadyNs();
    }
}

// An empty retained message makes the broker drop the one it keeps. With the topic forgotten, the
// next PublishState sends even an unchanged state.
void LabBoardFeed::ClearState() {
    if (m_live && !m_lastStateTopic.isEmpty() &&
        m_outlet.Send(m_lastStateTopic, QByteArray(), true))
        m_lastStateTopic.clear();
}

void LabBoardFeed::SetLive(bool live) {
    if (live == m_live)
        return;
    m_live = live;
    if (!live) {
        // Not handed over: the record has them, the backlog sends them.
        m_values.clear();
        m_events.clear();
        // m_backlogTimer may run on: PumpBacklog returns at once while not live, and the gaps stay
        // queued for the next connection.
        m_flush.stop();
        m_state.stop();
        m_gapSessions.clear();
        const QString path = m_board.Session().CurrentPath();
        if (!path.isEmpty())
            m_gapSessions << path;
        return;
    }
    if (m_valuesSeenNs > m_valuesHandedNs || m_eventsSeenNs > m_eventsHandedNs) {
        // Handed at 5 s and seen at 9 s gives a gap after 5 s up to and including 9 s. Values and
        // events have separate bounds, as one can be further along than the other.
        Gap gap{m_valuesHandedNs, m_valuesSeenNs, m_eventsHandedNs, m_eventsSeenNs, m_gapSessions};
        const QString current = m_board.Session().CurrentPath();
        if (!current.isEmpty() && !gap.sessions.contains(current))
            gap.sessions << current;
        if (static_cast<int>(m_gaps.size()) >= kMaxGaps) {
            // Too many short gaps: the last one grows to cover the new one
            // (what was live in between is sent again rather than lost).
            Gap& last = m_gaps.back();
            last.valuesTo = gap.valuesTo;
            last.eventsTo = gap.eventsTo;
            for (const QString& path : gap.sessions)
                if (!last.sessions.contains(path) && last.sessions.size() < kMaxGapSessions)
                    last.sessions << path;
        } else if (!gap.sessions.isEmpty()) {
            m_gaps.push_back(gap);
        }
        // The gap now answers for this span; with the marks left behind, the next connection would
        // queue it again.
        m_valuesHandedNs = m_valuesSeenNs;
        m_eventsHandedNs = m_eventsSeenNs;
        emit backlogChanged();
    }
    m_gapSessions.clear();
    PublishState(true);  // the broker may have lost the retained one
    PumpBacklog();
}

// Called from the timer, acks, chunks and SetLive alike, so it checks for itself that it may read:
// live, no read under way, fewer than kBacklogInFlight messages unacknowledged.
void LabBoardFeed::PumpBacklog() {
    if (!m_live || m_reading || m_inFlight >= kBacklogInFlight || m_gaps.empty())
        return;
    const Gap& gap = m_gaps.front();
    const bool empty =
        m_partEvents ? gap.eventsTo <= gap.eventsFrom : gap.valuesTo <= gap.valuesFrom;
    if (empty || m_part >= gap.sessions.size()) {
        // This may remove the gap that the reference above names, and it pumps again itself, so
        // return at once.
        NextBacklogPart();
        return;
    }
    const qint64 now = m_outlet.Clock().SteadyNs();
    const qint64 waitNs = m_lastBacklogNs + 1'000'000'000 / kBacklogPerSecond - now;
    if (waitNs > 0) {
        // The division rounds down; the added 1 keeps the timer from firing too early: 2.5 ms
        // becomes 3.
        if (!m_backlogTimer.isActive())
            m_backlogTimer.start(static_cast<int>(waitNs / kNsPerMs) + 1);
        return;
    }
    LabBacklogQuery query;
    query.path = gap.sessions.at(m_part);
    query.events = m_partEvents;
    query.fromNs = m_partEvents ? gap.eventsFrom : gap.valuesFrom;
    query.toNs = m_partEvents ? gap.eventsTo : gap.valuesTo;
    query.afterId = m_afterId;
    query.limit = kBacklogRows;
    m_reading = true;
    m_lastBacklogNs = now;
    const QPointer<LabBoardFeed> self(this);
    m_outlet.Backlog().Read(query, [self](const LabBacklogChunk& chunk) {
        if (self)
            self->OnChunk(chunk);
    });
}

void LabBoardFeed::OnChunk(const LabBacklogChunk& chunk) {
    m_reading = false;
    if (m_gaps.empty())
        return;
    // Still the gap the query was made for: gaps are removed only in NextBacklogPart, which does
    // not run while m_reading is set.
    const Gap& gap = m_gaps.front();
    if (chunk.rows > 0) {
        const QString name = Name();
        ++m_inFlight;
        const QPointer<LabBoardFeed> self(this);
        const bool sent =
            m_outlet.Send(m_outlet.Topic(name, QStringLiteral("backlog")),
                          LabPayloads::Batch(name, m_partEvents ? "events" : "values", chunk.list),
                          false, [self] {
                              if (!self)
                                  return;
                              --self->m_inFlight;
                              self->PumpBacklog();
                          });
        if (!sent) {
            // The link went away under us: this piece is read again later.
            --m_inFlight;
            return;
        }
        ++m_backlogSent;
        // The place in the file moves only after the link took the piece; on the return above it
        // stays, and the same rows are read again.
        m_afterId = chunk.lastId;
        m_reachedNs = std::max(m_reachedNs, chunk.lastNs);
        m_retries = 0;
    }
    if (chunk.rows < kBacklogRows) {
        const bool lastFile = m_part == gap.sessions.size() - 1;
        const qint64 to = m_partEvents ? gap.eventsTo : gap.valuesTo;
        // The newest rows may still be on their way into the file.
        if (lastFile && chunk.error.isEmpty() && m_reachedNs < to && m_retries < kBacklogRetries) {
            // If the gap ends at 9 s and the newest row read is at 8.5 s, the file is read on from
            // the same place after kBacklogRetryMs, at most kBacklogRetries times in a row without
            // new rows. A file with an error is not retried.
            ++m_retries;
            m_backlogTimer.start(kBacklogRetryMs);
            return;
        }
        ++m_part;
        m_afterId = 0;
        m_retries = 0;
        if (m_part >= gap.sessions.size())
            NextBacklogPart();
    }
    PumpBacklog();
}

// Goes from a gap's events to its values, and after the values removes the gap. m_reachedNs is
// reset here and not between files, since it is compared with the end of the whole part.
void LabBoardFeed::NextBacklogPart() {
    m_part = 0;
    m_afterId = 0;
    m_retries = 0;
    m_reachedNs = 0;
    if (m_partEvents) {
        m_partEvents = false;
    } else {
        m_partEvents = true;
        m_gaps.pop_front();
        emit backlogChanged();
    }
    PumpBacklog();
}
