/*
 * Follows a session file that may still be growing and hands on its new rows in chunks. Open
 * starts a file and goes straight on to ReadMore; each later ReadMore continues after the last ids
 * seen. Either call emits exactly one chunk, even on failure or without new rows, carrying the
 * generation given to Open.
 */
#include "record/SessionTail.h"

#include "record/SessionReader.h"

SessionTail::SessionTail(QObject* parent) : QObject(parent) {
    // Lets the chunk pointer travel through queued connections, as between threads.
    qRegisterMetaType<SessionChunkPtr>();
}

SessionTail::~SessionTail() = default;

void SessionTail::Open(const QString& path, quint64 generation) {
    m_reader = std::make_unique<SessionReader>(path);
    m_generation = generation;
    m_lastSampleId = 0;
    m_lastEventId = 0;
    auto chunk = std::make_shared<SessionChunk>();
    chunk->generation = generation;
    chunk->path = path;
    chunk->first = true;
    if (!m_reader->IsOpen()) {
        chunk->error = m_reader->ErrorText();
        // Without a reader, later ReadMore calls emit chunks with no rows.
        m_reader.reset();
        emit chunkRead(chunk);
        return;
    }
    m_startMonoNs = m_reader->StartMonoNs();
    m_startT = double(m_reader->StartUtcMs()) / 1000.0;
    m_board = m_reader->ReadSummary().Board();
    ReadMore();
}

void SessionTail::ReadMore() {
    auto chunk = std::make_shared<SessionChunk>();
    chunk->generation = m_generation;
    // Stays true from chunk to chunk until a row has been read.
    chunk->first = m_lastSampleId == 0 && m_lastEventId == 0;
    if (!m_reader) {
        emit chunkRead(chunk);
        return;
    }
    chunk->path = m_reader->Path();
    chunk->startT = m_startT;
    chunk->board = m_board;
    // Asked before the rows are read: if the session is closed in between, the next chunk reports
    // it.
    chunk->ended = m_reader->Meta().contains(QStringLiteral("ended_utc"));
    // Times on the monotonic clock from the start, placed at the start's UTC:
    // a clock change during the session does not fold the axis.
    auto toT = [this](qint64 monoNs) { return m_startT + double(monoNs - m_startMonoNs) / 1e9; };
    SessionReader::Filter filter;
    filter.afterId = m_lastSampleId;
    filter.inIdOrder = true;
    m_reader->ForEachSample(filter, [&](const SessionReader::Sample& s) {
        SessionChunk::Series& series = chunk->series[s.quantity];
        if (series.t.isEmpty())
            series.unit = s.unit;
        // With the start at 4e9 ns and 1000.0 s, a row at 6.5e9 ns lands at 1002.5.
        series.t.append(toT(s.monoNs));
        series.v.append(s.value);
        m_lastSampleId = s.id;
        return true;
    });
    SessionReader::Filter eventFilter;
    eventFilter.afterId = m_lastEventId;
    m_reader->ForEachEvent(eventFilter, [&](const SessionReader::Event& e) {
        chunk->events.append({toT(e.monoNs), e.kind, e.source, e.text, e.verdict});
        // Events come in time order, so ids may arrive as 7, 9, 8. Keeping the highest prevents
        // event 9 from being read again.
        m_lastEventId = std::max(m_lastEventId, e.id);
        return true;
    });
    emit chunkRead(chunk);
}
